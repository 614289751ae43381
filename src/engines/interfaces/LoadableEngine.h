#pragma once

#include <QCoroTask>

class ModelDownloadManager;
class QObject;

// An engine whose model comes from a download manager and is loaded on demand.
class LoadableEngine
{
public:
    virtual ~LoadableEngine() = default;

    // Weak link: the engine reads the manager's state and folder when it loads.
    virtual void setDownloadManager(ModelDownloadManager *manager) = 0;
    // Returns at once when loaded; otherwise joins the load in flight or starts one. Throws the
    // error that ended the load.
    virtual QCoro::Task<> loadIfNeeded() = 0;
    // The object whose loadState and loadStateKind properties the views show; it lives as long as
    // the engine. Null when nothing shows the load.
    [[nodiscard]] virtual QObject *loadStateObject() = 0;
};
