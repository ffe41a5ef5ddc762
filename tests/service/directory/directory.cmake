# The service opens libldap at its first directory operation: the executable
# must not name it or liblber (nor the TLS and SASL libraries they pull in)
# among the libraries loaded at start.
add_test(NAME directory_ldap_opened_on_use
         COMMAND bash -c "! readelf -d \"$0\" | grep -E 'NEEDED.*(libldap|liblber)'" $<TARGET_FILE:vireloft>)
