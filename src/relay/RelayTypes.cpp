#include "RelayTypes.h"

#include "moc_RelayTypes.cpp"
