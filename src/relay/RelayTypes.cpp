#include "relay/RelayTypes.h"

#include "moc_RelayTypes.cpp"
