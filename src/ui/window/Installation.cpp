/*
 * Builds the footer links from the current installation settings, read at each call.
 */
#include "ui/window/Installation.h"

#include "service/InstallationSettings.h"

using namespace Qt::Literals::StringLiterals;

QUrl InstallationLinks::introductionPageURL()
{
    return InstallationSettings::current().introductionPageURL;
}

QUrl InstallationLinks::contactMailURL()
{
    const QString address = InstallationSettings::current().supportMailAddress.trimmed();
    // An address of blanks alone is empty after trimming and gives no link.
    if (address.isEmpty())
        return {};
    QUrl url;
    url.setScheme(u"mailto"_s);
    url.setPath(address);
    return url;
}
