# The SMTP session's tests under one name: `ctest -R smtp_session` runs the
# unit tables and the deliveries to aiosmtpd, smtp-sink and the scripted
# hostile servers.
add_test(NAME smtp_session_tests
         COMMAND mail_tests --gtest_filter=SmtpSession*:SmtpReply*:SmtpData*:Modes/SmtpHostileServerTest*:SmtpSink*)
# MX hosts, RFC 974 and reserved targets against dnsmasq and aiosmtpd inside a
# network namespace the script makes.
add_test(NAME smtp_session_mx COMMAND ${CMAKE_CURRENT_LIST_DIR}/smtp_mx_namespace.sh $<TARGET_FILE:mail_tests>)
# The relay end to end: 50 spool files dropped in the queue folder go
# through aiosmtpd (one refused, one always deferred) into the stores.
add_test(NAME smtp_relay_flow COMMAND mail_tests --gtest_filter=RelayFlowTest.FiftyDroppedMessagesAreFiledOnceEach)
# The relay killed at random moments of its flow into smtp-sink: nothing is
# lost, and only what a kill caught in flight arrives twice (by Message-ID).
add_test(NAME smtp_relay_crash COMMAND mail_tests --gtest_filter=RelayFixture.KilledAtRandomMoments*)
