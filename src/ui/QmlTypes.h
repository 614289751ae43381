#pragma once

// The state objects and value enums that views read, registered without making their libraries
// depend on QML. The objects are owned by C++: the application (or a test) makes them.

#include "engines/common/ModelEngine.h"
#include "engines/common/ModelLoadState.h"
#include "metrics/SystemMetrics.h"
#include "models/ModelDownloadManager.h"
#include "models/ModelDownloadState.h"
#include "relay/NetworkRelayClient.h"
#include "relay/RelayTypes.h"
#include "session/AppPhase.h"
#include "session/AppState.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

// The window's one root state, made by main() (or a test) before the first view loads.
struct AppStateSingleton {
    Q_GADGET
    QML_FOREIGN(AppState)
    QML_NAMED_ELEMENT(AppState)
    QML_SINGLETON

public:
    static void setInstance(AppState *state)
    {
        s_instance = state;
    }
    static AppState *create(QQmlEngine *, QJSEngine *)
    {
        Q_ASSERT_X(s_instance, "AppState", "the root state must exist before the views load");
        QJSEngine::setObjectOwnership(s_instance, QJSEngine::CppOwnership);
        return s_instance;
    }

private:
    static inline AppState *s_instance = nullptr;
};

struct NetworkRelayClientForeign {
    Q_GADGET
    QML_FOREIGN(NetworkRelayClient)
    QML_NAMED_ELEMENT(NetworkRelayClient)
    QML_UNCREATABLE("Owned by the root state")
};

struct SystemMetricsForeign {
    Q_GADGET
    QML_FOREIGN(SystemMetrics)
    QML_NAMED_ELEMENT(SystemMetrics)
    QML_UNCREATABLE("Owned by the root state")
};

struct ModelDownloadManagerForeign {
    Q_GADGET
    QML_FOREIGN(ModelDownloadManager)
    QML_NAMED_ELEMENT(ModelDownloadManager)
    QML_UNCREATABLE("Owned by the root state")
};

struct ModelEngineForeign {
    Q_GADGET
    QML_FOREIGN(ModelEngine)
    QML_NAMED_ELEMENT(ModelEngine)
    QML_UNCREATABLE("One shared engine per model")
};

// Enumerations: AppPhase.Approved, ModelDownloadState.Completed, ModelLoadState.Ready,
// RelayTypes.Connected, ModelKinds.Eye. Each is a namespace that borrows the gadget's enums: QML's
// tools read a capitalised name of a gadget as a value type and refuse its enums.
namespace AppPhaseEnums
{
Q_NAMESPACE
QML_NAMED_ELEMENT(AppPhase)
QML_NAMESPACE_EXTENDED(AppPhase)
} // namespace AppPhaseEnums

namespace ModelDownloadStateEnums
{
Q_NAMESPACE
QML_NAMED_ELEMENT(ModelDownloadState)
QML_NAMESPACE_EXTENDED(ModelDownloadState)
} // namespace ModelDownloadStateEnums

namespace ModelLoadStateEnums
{
Q_NAMESPACE
QML_NAMED_ELEMENT(ModelLoadState)
QML_NAMESPACE_EXTENDED(ModelLoadState)
} // namespace ModelLoadStateEnums

namespace RelayTypesEnums
{
Q_NAMESPACE
QML_NAMED_ELEMENT(RelayTypes)
QML_NAMESPACE_EXTENDED(RelayTypes)
} // namespace RelayTypesEnums

namespace ModelKindsEnums
{
Q_NAMESPACE
QML_NAMED_ELEMENT(ModelKinds)
QML_NAMESPACE_EXTENDED(ModelKinds)
} // namespace ModelKindsEnums
