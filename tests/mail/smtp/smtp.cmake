# MX hosts, RFC 974 and reserved targets against dnsmasq and aiosmtpd inside a
# network namespace the script makes.
add_test(NAME smtp_session_mx COMMAND ${CMAKE_CURRENT_LIST_DIR}/smtp_mx_namespace.sh $<TARGET_FILE:mail_tests>)
