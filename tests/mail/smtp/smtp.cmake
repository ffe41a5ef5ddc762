# The SMTP session's tests under one name: `ctest -R smtp_session` runs the
# unit tables and the deliveries to aiosmtpd, smtp-sink and the scripted
# hostile servers.
add_test(NAME smtp_session_tests
         COMMAND mail_tests --gtest_filter=SmtpSession*:SmtpReply*:SmtpData*:Modes/SmtpHostileServerTest*:SmtpSink*)
