# The index proofs under one name: `ctest -R email_store` runs the schema,
# row and search checks, the Python differential search included.
add_test(NAME email_store_index COMMAND mail_tests --gtest_filter=EmailStoreDbTest.*)
