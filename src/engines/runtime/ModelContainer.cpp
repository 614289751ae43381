#include "engines/runtime/ModelContainer.h"

#include "engines/runtime/WorkerCount.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace
{

using namespace std::chrono_literals;
constexpr auto kLinger = 2s;

} // namespace

ModelContainer::ModelContainer(ModelContext context)
    : m_context(std::move(context))
{
}

ModelContainer::~ModelContainer()
{
    std::unique_lock lock(m_mutex);
    m_closing = true;
    m_wake.notify_all();
    m_idle.wait(lock, [this] {
        return !m_working;
    });
}

void ModelContainer::enqueue(std::function<void()> job)
{
    bool start = false;
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        start = !std::exchange(m_working, true);
    }
    if (!start) {
        m_wake.notify_one();
        return;
    }
    // Detached, so that no caller (the GUI thread among them) waits for a worker to end.
    try {
        std::thread(&ModelContainer::run, this).detach();
    } catch (const std::system_error &) {
        // No thread for it: the job (the only one, as no worker ran) is dropped, and the caller
        // hears of it instead of waiting for ever.
        std::lock_guard lock(m_mutex);
        m_jobs.clear();
        m_working = false;
        throw;
    }
}

void ModelContainer::run()
{
    WorkerCount::nameWorkerThread();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            // A conversation's next turn, or an answer's next step, usually follows soon: the
            // thread and its workers stay that long.
            m_wake.wait_for(lock, kLinger, [this] {
                return !m_jobs.empty() || m_closing;
            });
            if (m_jobs.empty()) {
                // The last touch of this container: the destructor may run once the lock is free.
                m_working = false;
                m_idle.notify_all();
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}
