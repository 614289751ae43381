#include "session/AppState.h"

#include "engines/interfaces/LoadableTextEngine.h"
#include "engines/interfaces/LoadableVisionEngine.h"
#include "service/DesktopAPI.h"
#include "service/KeychainStore.h"
#include "session/SessionLog.h"

#include <QPointer>
#include <QSettings>

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{

const QString sessionExpired = QStringLiteral("Your session expired. Please sign in again.");

// Taken when a request is made: after its await, tells whether the session or pairing that the
// request was made for is still the current one, that is, the root state lives and the epoch
// counted then has not moved on (sign-out, expiry, cancel). A reply to a stale request must not
// bring the session or the pairing back.
class EpochMark
{
public:
    EpochMark(AppState *state, const quint64 &epoch)
        : m_state(state)
        , m_epoch(&epoch)
        , m_taken(epoch)
    {
    }

    [[nodiscard]] bool isCurrent() const
    {
        return m_state && *m_epoch == m_taken;
    }

private:
    QPointer<AppState> m_state;
    // Inside the state: read only while the state lives.
    const quint64 *m_epoch;
    quint64 m_taken;
};

// Awaits a service call; answers its reply only while `mark` is current, and hands a failure to
// `failed` only then. A stale outcome answers nothing and touches nothing.
template<typename Reply, typename Failed>
QCoro::Task<std::optional<Reply>> whileCurrent(EpochMark mark, QCoro::Task<Reply> call, Failed failed)
{
    std::optional<Reply> reply;
    try {
        reply = co_await std::move(call);
    } catch (const DesktopAPIError &error) {
        if (mark.isCurrent())
            failed(error);
        co_return std::nullopt;
    }
    if (!mark.isCurrent())
        co_return std::nullopt;
    co_return reply;
}

// Awaits a load for a subscription that has no one to report to: the engine keeps the failure in
// its load state, which nobody shows, so it is logged here.
QCoro::Task<> loadIgnoringFailure(LoadableEngine &engine)
{
    try {
        co_await engine.loadIfNeeded();
    } catch (const std::exception &error) {
        qCWarning(quorvinexSession) << "Loading a downloaded model failed:" << error.what();
    } catch (...) {
        qCWarning(quorvinexSession) << "Loading a downloaded model failed";
    }
}

} // namespace

AppState::AppState(Engines engines, std::optional<SystemMetrics::GpuDevice> gpuDevice, QObject *parent)
    : AppState(engines, std::move(gpuDevice), Timing(), parent)
{
}

AppState::AppState(Engines engines, std::optional<SystemMetrics::GpuDevice> gpuDevice, const Timing &timing, QObject *parent)
    : QObject(parent)
    , m_engines(engines)
    , m_timing(timing)
{
    m_relayClient = std::make_unique<NetworkRelayClient>(m_engines.text, m_engines.vision);
    m_relayClient->setTiming(m_timing.relay);
    m_metrics = std::make_unique<SystemMetrics>(std::move(gpuDevice));
    m_baseModelDownload = std::make_unique<ModelDownloadManager>(ModelKind::Base);
    m_eyeModelDownload = std::make_unique<ModelDownloadManager>(ModelKind::Eye);

    m_pollTimer.setInterval(m_timing.pollInterval);
    connect(&m_pollTimer, &QTimer::timeout, this, [this] {
        pollApproval();
    });
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] {
        refreshAccessToken();
    });

    m_engines.text.setDownloadManager(m_baseModelDownload.get());
    m_engines.vision.setDownloadManager(m_eyeModelDownload.get());
    watchDownload(m_baseModelDownload.get(), m_engines.text);
    watchDownload(m_eyeModelDownload.get(), m_engines.vision);
    connect(m_baseModelDownload.get(), &ModelDownloadManager::stateChanged, this, &AppState::modelsReadyChanged);
    connect(m_eyeModelDownload.get(), &ModelDownloadManager::stateChanged, this, &AppState::modelsReadyChanged);

    m_metrics->startSampling();
    m_activity = std::make_unique<ProcessActivity>(QString(activityReason));

    connect(m_relayClient.get(), &NetworkRelayClient::stateChanged, this, [this] {
        handleRelayState(m_relayClient->state());
    });
    handleRelayState(m_relayClient->state());

    restoreSession();
}

AppState::~AppState() = default;

bool AppState::modelsReady() const
{
    return m_baseModelDownload->state().is(ModelDownloadState::Case::Completed)
        && m_eyeModelDownload->state().is(ModelDownloadState::Case::Completed);
}

// The views reach the engines' load states only through here, so the dashboard shows the loads of
// the very engines the relay and the downloads use.
QObject *AppState::textEngine() const
{
    return m_engines.text.loadStateObject();
}

QObject *AppState::visionEngine() const
{
    return m_engines.vision.loadStateObject();
}

void AppState::watchDownload(ModelDownloadManager *manager, LoadableEngine &engine)
{
    // The load runs in its own task, after the manager has stored "completed", which the load
    // reads. A load that is done or running is not repeated by the engine; its failure is kept in
    // the engine's own load state.
    auto loadWhenCompleted = [this, &engine](const ModelDownloadState &state) {
        if (!state.is(ModelDownloadState::Case::Completed))
            return;
        QMetaObject::invokeMethod(
            this,
            [&engine] {
                loadIgnoringFailure(engine);
            },
            Qt::QueuedConnection);
    };
    connect(manager, &ModelDownloadManager::stateChanged, this, loadWhenCompleted);
    loadWhenCompleted(manager->state());
}

void AppState::restoreSession()
{
    const std::optional<QString> accessToken = KeychainStore::readString(KeychainStore::Account::access);
    if (!accessToken)
        return;
    const std::optional<qint64> deviceID = registeredDeviceID();
    setPhase(deviceID ? AppPhase::pendingApproval() : AppPhase::readyToRequest());
    if (deviceID) {
        m_relayClient->start(*accessToken);
        startApprovalPolling();
    }
    scheduleTokenRefresh(10.0);
}

void AppState::setUsername(const QString &username)
{
    if (m_username == username)
        return;
    m_username = username;
    Q_EMIT usernameChanged();
}

void AppState::setPassword(const QString &password)
{
    if (m_password == password)
        return;
    m_password = password;
    Q_EMIT passwordChanged();
}

void AppState::setContactPhone(const QString &contactPhone)
{
    if (m_contactPhone == contactPhone)
        return;
    m_contactPhone = contactPhone;
    Q_EMIT contactPhoneChanged();
}

void AppState::setPhase(const AppPhase &phase)
{
    // Announced on every assignment: a repeated "approved" notifies observers again.
    m_phase = phase;
    Q_EMIT phaseChanged();
}

std::optional<qint64> AppState::registeredDeviceID()
{
    const QVariant value = QSettings().value(registeredDeviceIDKey);
    if (!value.isValid())
        return std::nullopt;
    // The settings file keeps numbers as text.
    bool ok = false;
    const qint64 id = value.toString().trimmed().toLongLong(&ok);
    if (!ok) {
        qCWarning(quorvinexSession) << "The stored device id" << value.toString() << "is not a number: the device counts as not registered";
        return std::nullopt;
    }
    return id;
}

double AppState::refreshDelay(std::optional<double> expiresIn)
{
    if (!expiresIn)
        return 270.0;
    const double delay = *expiresIn - 30.0;
    return delay > 30.0 ? delay : 30.0;
}

std::optional<double> AppState::scheduledRefreshDelay() const
{
    if (!m_refreshTimer.isActive())
        return std::nullopt;
    return m_refreshDelay;
}

void AppState::signIn()
{
    if (m_username.isEmpty() || m_password.isEmpty())
        return;
    if (m_phase == AppPhase::authenticating())
        return;
    setPhase(AppPhase::authenticating());
    performSignIn();
}

QCoro::Task<> AppState::performSignIn()
{
    auto call = whileCurrent(EpochMark(this, m_sessionEpoch),
                             DesktopAPI::authenticate(m_username, m_password),
                             [this](const DesktopAPIError &error) {
                                 setPhase(AppPhase::authFailed(error.message()));
                             });
    // Failed, or the user signed out meanwhile.
    const std::optional<AuthResponseBody> reply = co_await std::move(call);
    if (!reply)
        co_return;
    if (!reply->accessToken) {
        setPhase(AppPhase::authFailed(QStringLiteral("Authentication failed.")));
        co_return;
    }
    KeychainStore::writeString(KeychainStore::Account::access, reply->accessToken);
    KeychainStore::writeString(KeychainStore::Account::refresh, reply->refreshToken);
    KeychainStore::writeString(KeychainStore::Account::displayName, m_username);
    setPassword(QString());
    const std::optional<qint64> deviceID = registeredDeviceID();
    setPhase(deviceID ? AppPhase::pendingApproval() : AppPhase::readyToRequest());
    if (deviceID) {
        m_relayClient->start(*reply->accessToken);
        startApprovalPolling();
    }
    scheduleTokenRefresh(refreshDelay(reply->expiresIn));
}

void AppState::raiseRequest()
{
    const std::optional<QString> accessToken = KeychainStore::readString(KeychainStore::Account::access);
    if (!accessToken) {
        setPhase(AppPhase::signedOut());
        return;
    }
    setPhase(AppPhase::requesting());
    performRaiseRequest(*accessToken);
}

QCoro::Task<> AppState::performRaiseRequest(QString accessToken)
{
    std::optional<QString> phone;
    if (!m_contactPhone.isEmpty())
        phone = m_contactPhone;
    auto call =
        whileCurrent(EpochMark(this, m_pairingEpoch), DesktopAPI::registerDevice(accessToken, phone), [this](const DesktopAPIError &error) {
            setPhase(AppPhase::requestFailed(error.message()));
        });
    // Failed, or cancelled, signed out or expired meanwhile: storing the id or connecting now would
    // pair a computer whose user has moved on.
    const std::optional<DeviceRegisterResponseBody> reply = co_await std::move(call);
    if (!reply)
        co_return;
    QSettings().setValue(registeredDeviceIDKey, reply->id);
    setPhase(AppPhase::pendingApproval());
    m_relayClient->start(accessToken);
    startApprovalPolling();
}

void AppState::cancelRequest()
{
    ++m_pairingEpoch;
    m_pollTimer.stop();
    m_relayClient->stop();
    QSettings().remove(registeredDeviceIDKey);
    setPhase(AppPhase::readyToRequest());
}

void AppState::startApprovalPolling()
{
    // The first check comes one interval from now.
    m_pollTimer.start();
}

QCoro::Task<> AppState::pollApproval()
{
    const std::optional<qint64> deviceID = registeredDeviceID();
    if (!deviceID)
        co_return;
    const std::optional<QString> accessToken = KeychainStore::readString(KeychainStore::Account::access);
    if (!accessToken)
        co_return;
    const EpochMark pairing(this, m_pairingEpoch);
    const bool approved = co_await DesktopAPI::isDeviceApproved(*accessToken, *deviceID);
    if (!pairing.isCurrent() || !approved)
        co_return;
    setPhase(AppPhase::approved());
    m_pollTimer.stop();
}

void AppState::handleRelayState(RelayConnectionState state)
{
    if (state != RelayConnectionState::Connected)
        return;
    setPhase(AppPhase::approved());
    m_pollTimer.stop();
}

void AppState::scheduleTokenRefresh(double seconds)
{
    m_refreshDelay = seconds;
    // QTimer counts in an int: a lifetime of weeks would wrap and never fire.
    const double milliseconds = std::clamp(seconds * 1000.0 * m_timing.refreshScale, 0.0, double(std::numeric_limits<int>::max()));
    m_refreshTimer.start(std::chrono::milliseconds(std::isfinite(milliseconds) ? std::llround(milliseconds) : 0));
}

QCoro::Task<> AppState::refreshAccessToken()
{
    const std::optional<QString> refreshToken = KeychainStore::readString(KeychainStore::Account::refresh);
    if (!refreshToken)
        co_return;
    auto call =
        whileCurrent(EpochMark(this, m_sessionEpoch), DesktopAPI::refreshSession(*refreshToken), [this](const DesktopAPIError &error) {
            // The service's own words are left out: they come from a reply that may hold tokens.
            if (error.kind() == DesktopAPIError::Kind::invalidCredentials) {
                qCWarning(quorvinexSession) << "The service refused to refresh the session: the session has ended";
                expireSession();
            } else {
                // A service out of reach fails every retry again: only the first failure is a warning.
                if (m_refreshDelay == 30.0)
                    qCDebug(quorvinexSession).nospace().noquote() << "Refreshing the session failed again (" << error.message() << ")";
                else
                    qCWarning(quorvinexSession).nospace().noquote()
                        << "Refreshing the session failed (" << error.message() << "); trying again in 30 s";
                scheduleTokenRefresh(30.0);
            }
        });
    // Failed, or signed out or expired meanwhile: a new token must not be stored for a user who left.
    const std::optional<AuthResponseBody> reply = co_await std::move(call);
    if (!reply)
        co_return;
    if (!reply->accessToken) {
        qCWarning(quorvinexSession) << "The refreshed session came without an access token: the session has ended";
        expireSession();
        co_return;
    }
    KeychainStore::writeString(KeychainStore::Account::access, reply->accessToken);
    if (reply->refreshToken)
        KeychainStore::writeString(KeychainStore::Account::refresh, reply->refreshToken);
    // An open connection stays open; the new token serves the next one.
    m_relayClient->setAccessToken(*reply->accessToken);
    scheduleTokenRefresh(refreshDelay(reply->expiresIn));
}

void AppState::endSession()
{
    ++m_sessionEpoch;
    ++m_pairingEpoch;
    m_pollTimer.stop();
    m_refreshTimer.stop();
    m_relayClient->stop();
    KeychainStore::writeString(KeychainStore::Account::access, std::nullopt);
    KeychainStore::writeString(KeychainStore::Account::refresh, std::nullopt);
    KeychainStore::writeString(KeychainStore::Account::displayName, std::nullopt);
}

void AppState::expireSession()
{
    endSession();
    setPhase(AppPhase::authFailed(sessionExpired));
}

void AppState::signOut()
{
    endSession();
    setUsername(QString());
    setPassword(QString());
    setPhase(AppPhase::signedOut());
}
