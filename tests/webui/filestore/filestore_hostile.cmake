# The hostile-input proofs of the file store as their own CTest entry.
add_test(NAME filestore_hostile COMMAND webui_tests --gtest_filter=FileStoreHostile.*)
