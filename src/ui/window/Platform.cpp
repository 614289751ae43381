/*
 * Answers the views' questions by forwarding them to the processor test and the shared computer
 * name, whose change signal it relays.
 */
#include "ui/window/Platform.h"

#include "engines/common/ProcessorSupport.h"
#include "service/ComputerName.h"

bool PlatformInfo::supportsOnDeviceModels()
{
    return ProcessorSupport::supportsOnDeviceModels();
}

PlatformInfo::PlatformInfo(QObject *parent)
    : QObject(parent)
{
    connect(&ComputerName::instance(), &ComputerName::displayNameChanged, this, &PlatformInfo::computerNameChanged);
}

QString PlatformInfo::computerName() const
{
    return ComputerName::instance().displayName();
}
