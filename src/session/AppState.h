#pragma once

#include "metrics/SystemMetrics.h"
#include "models/ModelDownloadManager.h"
#include "relay/NetworkRelayClient.h"
#include "session/AppPhase.h"
#include "session/ProcessActivity.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

class LoadableEngine;
class LoadableTextEngine;
class LoadableVisionEngine;
struct AuthResponseBody;

// The root state: owns the relay client, the metrics and the two model downloads, moves the user
// through sign-in, pairing and approval, keeps the access token fresh, and restores a stored
// session at start. Main thread only.
class AppState : public QObject
{
    Q_OBJECT
    /// The session and pairing phase.
    Q_PROPERTY(AppPhase phase READ phase NOTIFY phaseChanged)
    /// Which phase this is, for views.
    Q_PROPERTY(AppPhase::Case phaseKind READ phaseKind NOTIFY phaseChanged)
    /// The failure text of authFailed and requestFailed; empty otherwise.
    Q_PROPERTY(QString phaseMessage READ phaseMessage NOTIFY phaseChanged)
    /// Both models are downloaded (both managers completed).
    Q_PROPERTY(bool modelsReady READ modelsReady NOTIFY modelsReadyChanged)
    /// The e-mail typed into the sign-in form.
    Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY usernameChanged)
    /// The password typed into the sign-in form.
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    /// The optional phone number typed into the pairing form.
    Q_PROPERTY(QString contactPhone READ contactPhone WRITE setContactPhone NOTIFY contactPhoneChanged)
    /// The relay connection.
    Q_PROPERTY(NetworkRelayClient *relayClient READ relayClient CONSTANT)
    /// CPU and GPU-memory gauges.
    Q_PROPERTY(SystemMetrics *metrics READ metrics CONSTANT)
    /// The text model's download.
    Q_PROPERTY(ModelDownloadManager *baseModelDownload READ baseModelDownload CONSTANT)
    /// The vision model's download.
    Q_PROPERTY(ModelDownloadManager *eyeModelDownload READ eyeModelDownload CONSTANT)
    /// The text engine's load state (its loadState and loadStateKind), which the dashboard shows;
    /// null when the engine has none to show (a test's).
    Q_PROPERTY(QObject *textEngine READ textEngine CONSTANT)
    /// The vision engine's, likewise.
    Q_PROPERTY(QObject *visionEngine READ visionEngine CONSTANT)

public:
    static constexpr QLatin1StringView registeredDeviceIDKey{"com.quorvinex.desktop.registered_device_id"};
    static constexpr QLatin1StringView activityReason{"Maintaining the relay connection so phones can reach this desktop"};

    // The engines the relay's queries go to and the downloads load, each the one the views show.
    struct Engines {
        LoadableTextEngine &text;
        LoadableVisionEngine &vision;
    };

    // Intervals are injectable so tests need not wait real seconds; the product keeps these.
    struct Timing {
        std::chrono::milliseconds pollInterval{8'000};
        double refreshScale = 1.0;
        NetworkRelayClient::Timing relay;
    };

    // `gpuDevice` is the GPU the models use, for the metrics' gauge; none when they stay on the CPU.
    AppState(Engines engines, std::optional<SystemMetrics::GpuDevice> gpuDevice, QObject *parent = nullptr);
    AppState(Engines engines, std::optional<SystemMetrics::GpuDevice> gpuDevice, const Timing &timing, QObject *parent = nullptr);
    ~AppState() override;

    [[nodiscard]] AppPhase phase() const
    {
        return m_phase;
    }
    [[nodiscard]] AppPhase::Case phaseKind() const
    {
        return m_phase.value();
    }
    [[nodiscard]] QString phaseMessage() const
    {
        return m_phase.message();
    }
    [[nodiscard]] bool modelsReady() const;
    [[nodiscard]] QString username() const
    {
        return m_username;
    }
    [[nodiscard]] QString password() const
    {
        return m_password;
    }
    [[nodiscard]] QString contactPhone() const
    {
        return m_contactPhone;
    }
    void setUsername(const QString &username);
    void setPassword(const QString &password);
    void setContactPhone(const QString &contactPhone);

    [[nodiscard]] NetworkRelayClient *relayClient() const
    {
        return m_relayClient.get();
    }
    [[nodiscard]] SystemMetrics *metrics() const
    {
        return m_metrics.get();
    }
    [[nodiscard]] ModelDownloadManager *baseModelDownload() const
    {
        return m_baseModelDownload.get();
    }
    [[nodiscard]] ModelDownloadManager *eyeModelDownload() const
    {
        return m_eyeModelDownload.get();
    }
    [[nodiscard]] QObject *textEngine() const;
    [[nodiscard]] QObject *visionEngine() const;
    [[nodiscard]] const ProcessActivity &activity() const
    {
        return *m_activity;
    }

    // The id the service gave this computer's pairing request, or none.
    [[nodiscard]] static std::optional<qint64> registeredDeviceID();
    // expires_in - 30 when that exceeds 30, else 30; 270 without a lifetime.
    [[nodiscard]] static double refreshDelay(std::optional<double> expiresIn);

    [[nodiscard]] bool isPolling() const
    {
        return m_pollTimer.isActive();
    }
    // The delay (seconds) the pending refresh was scheduled with, or none.
    [[nodiscard]] std::optional<double> scheduledRefreshDelay() const;

    Q_INVOKABLE void signIn();
    Q_INVOKABLE void raiseRequest();
    Q_INVOKABLE void cancelRequest();
    Q_INVOKABLE void signOut();

Q_SIGNALS:
    void phaseChanged();
    void modelsReadyChanged();
    void usernameChanged();
    void passwordChanged();
    void contactPhoneChanged();

private:
    void setPhase(const AppPhase &phase);
    void restoreSession();
    void startApprovalPolling();
    QCoro::Task<> pollApproval();
    void handleRelayState(RelayConnectionState state);
    void scheduleTokenRefresh(double seconds);
    QCoro::Task<> refreshAccessToken();
    void expireSession();
    // Stops the timers and the relay and deletes the keychain items.
    void endSession();
    void watchDownload(ModelDownloadManager *manager, LoadableEngine &engine);
    QCoro::Task<> performSignIn();
    QCoro::Task<> performRaiseRequest(QString accessToken);

    AppPhase m_phase = AppPhase::signedOut();
    QString m_username;
    QString m_password;
    QString m_contactPhone;
    Engines m_engines;
    Timing m_timing;
    std::unique_ptr<NetworkRelayClient> m_relayClient;
    std::unique_ptr<SystemMetrics> m_metrics;
    std::unique_ptr<ModelDownloadManager> m_baseModelDownload;
    std::unique_ptr<ModelDownloadManager> m_eyeModelDownload;
    QTimer m_pollTimer;
    QTimer m_refreshTimer;
    double m_refreshDelay = 0;
    std::unique_ptr<ProcessActivity> m_activity;
    // Raised by sign-out and expiry (session) and also by cancel (pairing): a reply to a request
    // made before then is stale and must not bring the session or the pairing back.
    quint64 m_sessionEpoch = 0;
    quint64 m_pairingEpoch = 0;
};
