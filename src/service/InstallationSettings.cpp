/*
 * Loads the installation's values and holds the one set in force for the process. Values flow from
 * the INI file through the environment overrides into install, which stores them and rebuilds the
 * default TLS configuration. The first call of current does all this by itself unless install has
 * already run. The state lives in function-local statics, and a later install replaces it in
 * place.
 */
#include "service/InstallationSettings.h"

#include "service/ServiceLog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>

using namespace Qt::Literals::StringLiterals;

namespace
{

InstallationSettings &storage()
{
    static InstallationSettings settings;
    return settings;
}

// Tells a stored set of empty values from none stored yet, so current loads at most once.
bool &installed()
{
    static bool flag = false;
    return flag;
}

// Why the extra CA file gave no certificate; empty when it did or none is named.
QString &caFileProblem()
{
    static QString text;
    return text;
}

// Asks whether the variable is set, not whether it has text: a variable set to nothing clears the
// value from the file.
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
    // Only logged: the reads below still run, and a key that could not be read gives an empty
    // value.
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
    // applicationDirPath needs an application object, so without one the search goes straight to
    // the system-wide path. A path from the environment is taken even if no such file exists;
    // fromFile then gives empty values and nothing else is tried.
    if (path.isEmpty() && QCoreApplication::instance()) {
        const QString besideExecutable = QCoreApplication::applicationDirPath() + QStringLiteral("/installation.ini");
        if (QFileInfo::exists(besideExecutable))
            path = besideExecutable;
    }
    if (path.isEmpty())
        path = QStringLiteral("/etc/quorvinex-desktop/installation.ini");
    InstallationSettings result = fromFile(path);
    // Must follow the file, so that the environment wins.
    result.overrideFromEnvironment();
    return result;
}

// The reference points to the shared storage, so a later install changes what its holder sees.
// Problems found by this implicit install are not reported here.
const InstallationSettings &InstallationSettings::current()
{
    if (!installed())
        install(fromFileAndEnvironment());
    return storage();
}

std::optional<QString> InstallationSettings::encodedRelayPathSegment() const
{
    // One segment: a '/' would make it several, and a dot segment would climb out of the path.
    if (relayPathSegment.contains(u'/') || relayPathSegment == u"."_s || relayPathSegment == u".."_s)
        return std::nullopt;
    // Encodes a percent sign too, so text that is already encoded is encoded again: a%2Fb becomes
    // a%252Fb and stays one segment. An empty segment gives an empty string, not nullopt.
    return QString::fromLatin1(QUrl::toPercentEncoding(relayPathSegment));
}

QString InstallationSettings::extraCAFileProblem()
{
    return caFileProblem();
}

bool InstallationSettings::install(const InstallationSettings &settings, QString *error)
{
    // What the TLS configuration was before any installation added to it.
    static const QSslConfiguration plain = QSslConfiguration::defaultConfiguration();
    // Stored before the checks and not rolled back: after a false answer the new settings are in
    // force all the same, and the caller decides what to do about the problems.
    storage() = settings;
    installed() = true;
    // Otherwise the problem of an earlier installation would outlive a new one that names a good
    // file or none.
    caFileProblem().clear();
    QStringList problems;
    if (!settings.encodedRelayPathSegment())
        problems +=
            u"The relay path segment “%1” (service/relay_path_segment) is not one segment of an address: "
            u"it may hold no “/” and be neither “.” nor “..”. The relay will not be connected."_s.arg(settings.relayPathSegment);
    // Starts from the untouched configuration, not the current default, so a second install
    // replaces the first one's certificates instead of piling up on them.
    QSslConfiguration configuration = plain;
    if (!settings.extraCAFile.isEmpty()) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromPath(settings.extraCAFile, QSsl::Pem);
        if (certificates.isEmpty()) {
            caFileProblem() = u"No certificate could be read from %1."_s.arg(settings.extraCAFile);
            problems += caFileProblem();
        } else {
            // Adding certificates switches off on-demand loading of the system roots: keep them explicitly.
            configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + certificates);
        }
    }
    // Also when this installation adds nothing: an earlier one may have.
    QSslConfiguration::setDefaultConfiguration(configuration);
    // Written on success as well, where it becomes empty, so an old text does not remain.
    if (error)
        *error = problems.join(u' ');
    return problems.isEmpty();
}
