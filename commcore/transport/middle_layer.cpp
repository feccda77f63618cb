/*
 * Defines the out-of-line virtual destructor of the abstract transport interface.
 */
#include "commcore/transport/middle_layer.h"

MiddleLayer::~MiddleLayer() = default;
