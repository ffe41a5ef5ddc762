# The crash proof of the item store under its own name: `ctest -R spool_crash`.
add_test(NAME spool_crash COMMAND mail_tests --gtest_filter=SpoolCrash*)
