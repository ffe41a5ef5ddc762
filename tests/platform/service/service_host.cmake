# The service opens libsystemd at its first message to a service manager:
# the executable must not name it (nor gcrypt and the compressors it pulls
# in) among the libraries loaded at start.
add_test(NAME service_host_systemd_opened_on_use
         COMMAND bash -c "! readelf -d \"$0\" | grep 'NEEDED.*libsystemd'" $<TARGET_FILE:vireloft>)
