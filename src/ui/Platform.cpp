#include "Platform.h"

#include "ComputerName.h"
#include "ProcessorSupport.h"

bool PlatformInfo::supportsOnDeviceModels()
{
    return ProcessorSupport::supportsOnDeviceModels();
}

QString PlatformInfo::computerDisplayName()
{
    return ::computerDisplayName();
}
