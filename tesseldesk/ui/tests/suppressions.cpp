// The leak suppressions every window test binary needs.
#include "tesseldesk/ui/widgets/tests/suppressions.cpp"
