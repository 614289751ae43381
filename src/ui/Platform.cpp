/*
 * Answers the views' questions by forwarding them to the processor test and the shared computer
 * name, whose change signal it passes on as its own.
 */
#include "Platform.h"

#include "ComputerName.h"
#include "ProcessorSupport.h"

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
