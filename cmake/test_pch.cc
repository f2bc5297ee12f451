// The source that builds the test programs' shared precompiled header
// (cmake/QuillmarkModule.cmake, QM_TEST_PCH): the header is all it holds.
