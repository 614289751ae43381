#include "service/InstallationSettings.h"

#include "service/ServiceLog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace
{

InstallationSettings &storage()
{
    static InstallationSettings settings;
    return settings;
}

bool &installed()
{
    static bool flag = false;
    return flag;
}

void overrideString(QString &value, const char *variable)
{
    if (qEnvironmentVariableIsSet(variable))
        value = qEnvironmentVariable(variable);
}

void overrideUrl(QUrl &value, const char *variable)
{
    if (qEnvironmentVariableIsSet(variable))
        value = QUrl(qEnvironmentVariable(variable));
}

} // namespace

InstallationSettings InstallationSettings::fromFile(const QString &path)
{
    InstallationSettings result;
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        qCDebug(quorvinexService) << "No installation file at" << path;
        return result;
    }
    const QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError)
        qCWarning(quorvinexService) << "The installation file" << path
                                    << (file.status() == QSettings::AccessError ? "cannot be read" : "is not a valid INI file");
    result.serviceBaseURL = QUrl(file.value(QStringLiteral("service/base_url")).toString());
    result.modelKey = file.value(QStringLiteral("service/model_key")).toString();
    result.relayPathSegment = file.value(QStringLiteral("service/relay_path_segment")).toString();
    result.introductionPageURL = QUrl(file.value(QStringLiteral("links/introduction_page")).toString());
    result.supportMailAddress = file.value(QStringLiteral("links/support_mail")).toString();
    result.extraCAFile = file.value(QStringLiteral("tls/extra_ca_file")).toString();
    return result;
}

void InstallationSettings::overrideFromEnvironment()
{
    overrideUrl(serviceBaseURL, "QUORVINEX_SERVICE_BASE_URL");
    overrideString(modelKey, "QUORVINEX_MODEL_KEY");
    overrideString(relayPathSegment, "QUORVINEX_RELAY_PATH_SEGMENT");
    overrideUrl(introductionPageURL, "QUORVINEX_INTRODUCTION_PAGE");
    overrideString(supportMailAddress, "QUORVINEX_SUPPORT_MAIL");
    overrideString(extraCAFile, "QUORVINEX_EXTRA_CA_FILE");
}

InstallationSettings InstallationSettings::fromFileAndEnvironment()
{
    QString path = qEnvironmentVariable("QUORVINEX_INSTALLATION_FILE");
    if (path.isEmpty() && QCoreApplication::instance()) {
        const QString besideExecutable = QCoreApplication::applicationDirPath() + QStringLiteral("/installation.ini");
        if (QFileInfo::exists(besideExecutable))
            path = besideExecutable;
    }
    if (path.isEmpty())
        path = QStringLiteral("/etc/quorvinex-desktop/installation.ini");
    InstallationSettings result = fromFile(path);
    result.overrideFromEnvironment();
    return result;
}

const InstallationSettings &InstallationSettings::current()
{
    if (!installed())
        install(fromFileAndEnvironment());
    return storage();
}

bool InstallationSettings::install(const InstallationSettings &settings, QString *error)
{
    storage() = settings;
    installed() = true;
    if (settings.extraCAFile.isEmpty())
        return true;
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(settings.extraCAFile, QSsl::Pem);
    if (certificates.isEmpty()) {
        if (error)
            *error = QStringLiteral("No certificate could be read from %1.").arg(settings.extraCAFile);
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Adding certificates switches off on-demand loading of the system roots: keep them explicitly.
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}
