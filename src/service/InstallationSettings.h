#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// Values supplied with the installation rather than written into the program: where the service
// lives, the model-file key and the footer links. Read once at start-up from an INI file, each value
// overridable from the environment (tests and the local demo point the app at a loopback service).
struct InstallationSettings {
    QUrl serviceBaseURL;
    // 44 characters of standard Base64; a secret, so it is never printed or logged.
    QString modelKey;
    QString relayPathSegment;
    QUrl introductionPageURL;
    QString supportMailAddress;
    // Extra trusted CA certificates (PEM) for private deployments and the local test service.
    QString extraCAFile;

    // The settings file: $QUORVINEX_INSTALLATION_FILE, else "installation.ini" beside the
    // executable, else /etc/quorvinex-desktop/installation.ini. A missing file gives empty values.
    [[nodiscard]] static InstallationSettings fromFileAndEnvironment();
    [[nodiscard]] static InstallationSettings fromFile(const QString &path);
    void overrideFromEnvironment();

    // The relay path segment percent-encoded as one segment of a URL path; none when it holds a
    // '/' or is a dot segment, which would lead the relay's address elsewhere.
    [[nodiscard]] std::optional<QString> encodedRelayPathSegment() const;

    // The settings of this process. `install` also adds the extra CA to the default TLS
    // configuration, so every HTTPS and WSS connection trusts it while still verifying peers.
    [[nodiscard]] static const InstallationSettings &current();
    // False, with the problems in `error` (a relay path segment that is not one, a CA file with no
    // certificate), when a value cannot be used.
    static bool install(const InstallationSettings &settings, QString *error = nullptr);
    // Why the installed extra CA file gave no certificate; empty when it did or none is named.
    [[nodiscard]] static QString extraCAFileProblem();
};
