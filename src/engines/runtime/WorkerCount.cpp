#include "engines/runtime/WorkerCount.h"

#include "engines/common/EnginesLog.h"
#include "engines/runtime/WorkerChoice.h"

#include <common.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// While the workers run, load that comes or goes shows in the choice within two periods.
constexpr auto kPeriod = 250ms;
// Between requests the figures only need to say what load has lasted.
constexpr auto kIdlePeriod = 1s;
// How long after the last question the sampler keeps the short period.
constexpr auto kActiveFor = 2s;
// Busy fractions over less time than this are mostly the clock ticks' rounding (/proc/stat counts
// hundredths of a second).
constexpr auto kShortest = 100ms;
// How long a start with few workers is watched, and how often: another program's threads that
// have just finished spin on for a few milliseconds (OpenMP's wait policy) before they sleep.
constexpr auto kWatchFor = 8ms;
constexpr auto kWatchStep = 500us;

std::atomic<int> g_fixed{0};

// The calling thread's request: how its count was chosen and what it has been given since.
struct Request {
    // When the count was chosen: figures from before that may hold load that has ended since,
    // and the choice already weighed them against what ran then.
    Clock::time_point chosenAt;
    // The figures of that choice, less the threads runnable then, which a watch's readings replace.
    CpuFigures chosenFrom;
    // Serial numbers of watch readings: the last before the start, the last follow() gave, and the
    // one `counted` comes from.
    unsigned startReading = 0;
    unsigned appliedReading = 0;
    unsigned countedReading = 0;
    int counted = 0;
    // The count it runs with, and one that restartWanted() chose for follow() to give.
    int running = 0;
    int raiseTo = 0;
    // Whether the evaluation running now may be stopped to start again.
    bool restartable = false;
};
thread_local Request t_request;

// Processors the system may bring online, within what an affinity mask can name.
int processorCount()
{
    static const int count = int(std::clamp<long>(sysconf(_SC_NPROCESSORS_CONF), 1, CPU_SETSIZE));
    return count;
}

// The whole content of a small kernel file, or empty.
std::string readFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, size_t(got));
    }
    ::close(fd);
    return text;
}

// Calls `use` with each line of `text`, without its newline.
template<typename Use>
void forEachLine(const std::string &text, Use use)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        use(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
}

// The name of a thread that runs a model, and of the workers it starts (a new thread takes its
// maker's name): what sets them apart from our other threads, whose work (the window's drawing
// among it) takes processors from the workers as another program's does.
constexpr char kWorkerName[] = "quorvinex-model";

// Calls `use` with the id of each of this process's threads, the path of its folder in /proc and
// whether it is a worker.
template<typename Use>
void forEachOwnThread(Use use)
{
    DIR *tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return;
    while (const dirent *entry = ::readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string folder = std::string("/proc/self/task/") + entry->d_name;
        std::string name = readFile(folder + "/comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        use(std::atol(entry->d_name), folder, name == kWorkerName);
    }
    ::closedir(tasks);
}

// Nanoseconds a thread has run and waited on a run queue.
std::pair<unsigned long long, unsigned long long> schedstat(const std::string &folder)
{
    const std::string text = readFile(folder + "/schedstat");
    char *end = nullptr;
    const unsigned long long run = std::strtoull(text.c_str(), &end, 10);
    return {run, std::strtoull(end, nullptr, 10)};
}

// The processors of a kernel list such as "0-3,8,10-11".
std::vector<int> parseProcessorList(const std::string &text)
{
    std::vector<int> processors;
    const char *cursor = text.c_str();
    while (*cursor) {
        char *end = nullptr;
        const long first = std::strtol(cursor, &end, 10);
        if (end == cursor)
            break;
        long last = first;
        cursor = end;
        if (*cursor == '-') {
            last = std::strtol(cursor + 1, &end, 10);
            cursor = end;
        }
        for (long cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu)
            processors.push_back(int(cpu));
        if (*cursor != ',')
            break;
        ++cursor;
    }
    return processors;
}

// What the kernel's CPU topology says of each processor: its core, and whether it is an
// efficiency core (Intel's hybrid processors list theirs as "cpu_atom"; Arm's have a smaller
// capacity than the largest).
struct Topology {
    std::vector<int> core;
    std::vector<bool> efficiency;
};

Topology readTopology()
{
    Topology topology;
    topology.core.assign(processorCount(), -1);
    topology.efficiency.assign(processorCount(), false);
    std::map<std::string, int> cores;
    std::vector<long> capacity(processorCount(), 0);
    long largest = 0;
    for (int cpu = 0; cpu < processorCount(); ++cpu) {
        const std::string folder = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
        const std::string siblings = readFile(folder + "/topology/thread_siblings");
        if (siblings.empty()) {
            // A core of its own, numbered apart from those the siblings' lists name.
            topology.core[cpu] = processorCount() + cpu;
            continue;
        }
        topology.core[cpu] = cores.emplace(siblings, int(cores.size())).first->second;
        capacity[cpu] = std::atol(readFile(folder + "/cpu_capacity").c_str());
        largest = std::max(largest, capacity[cpu]);
    }
    for (int cpu : parseProcessorList(readFile("/sys/devices/cpu_atom/cpus"))) {
        if (cpu < processorCount())
            topology.efficiency[cpu] = true;
    }
    for (int cpu = 0; cpu < processorCount(); ++cpu) {
        if (capacity[cpu] > 0 && capacity[cpu] < largest)
            topology.efficiency[cpu] = true;
    }
    return topology;
}

// Processors' worth of the tightest CPU quota of this process's cgroup and those above it:
// "cpu.max" in cgroup v2, "cpu.cfs_quota_us" over "cpu.cfs_period_us" in v1; 0 for none.
double readQuota()
{
    double tightest = 0;
    const auto consider = [&tightest](double quota, double period) {
        if (quota > 0 && period > 0)
            tightest = tightest > 0 ? std::min(tightest, quota / period) : quota / period;
    };
    forEachLine(readFile("/proc/self/cgroup"), [&consider](std::string_view text) {
        const std::string line(text);
        const size_t firstColon = line.find(':');
        const size_t secondColon = line.find(':', firstColon + 1);
        if (firstColon == std::string::npos || secondColon == std::string::npos)
            return;
        const std::string controllers = line.substr(firstColon + 1, secondColon - firstColon - 1);
        const std::string group = line.substr(secondColon + 1);
        std::vector<std::string> roots;
        if (line.starts_with("0::")) {
            roots = {"/sys/fs/cgroup"};
        } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
            roots = {"/sys/fs/cgroup/" + controllers, "/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"};
        } else {
            return;
        }
        for (const std::string &root : roots) {
            for (std::string path = group;;) {
                const std::string folder = root + (path == "/" ? std::string() : path);
                if (line.starts_with("0::")) {
                    const std::string limit = readFile(folder + "/cpu.max");
                    if (!limit.empty() && !limit.starts_with("max"))
                        consider(std::atof(limit.c_str()), std::atof(limit.substr(limit.find(' ') + 1).c_str()));
                } else {
                    consider(std::atof(readFile(folder + "/cpu.cfs_quota_us").c_str()),
                             std::atof(readFile(folder + "/cpu.cfs_period_us").c_str()));
                }
                const size_t slash = path.rfind('/');
                if (slash == std::string::npos || path == "/")
                    break;
                path = slash == 0 ? std::string("/") : path.substr(0, slash);
            }
        }
    });
    return tightest;
}

// The cumulative counters that the figures of an interval come from.
struct Snapshot {
    // Per processor: busy and total clock ticks (/proc/stat; idle and I/O wait are not busy).
    std::vector<unsigned long long> busy;
    std::vector<unsigned long long> total;
    // This process's user and system ticks, exited threads included (/proc/self/stat).
    unsigned long long ownTicks = 0;
    // Per worker thread: nanoseconds run and waited on a run queue (/proc/self/task/*/schedstat).
    std::unordered_map<long, std::pair<unsigned long long, unsigned long long>> threads;
    // Per other thread of ours: nanoseconds run.
    std::unordered_map<long, unsigned long long> others;
    Clock::time_point takenAt;
};

Snapshot takeSnapshot()
{
    Snapshot snapshot;
    snapshot.busy.assign(processorCount(), 0);
    snapshot.total.assign(processorCount(), 0);
    forEachLine(readFile("/proc/stat"), [&snapshot](std::string_view text) {
        const std::string line(text);
        if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9')
            return;
        char *cursor = nullptr;
        const long cpu = std::strtol(line.c_str() + 3, &cursor, 10);
        // user nice system idle iowait irq softirq steal (guest time is within user time)
        unsigned long long field[8] = {};
        for (unsigned long long &value : field)
            value = std::strtoull(cursor, &cursor, 10);
        if (cpu < 0 || cpu >= processorCount())
            return;
        snapshot.busy[cpu] = field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
        snapshot.total[cpu] = snapshot.busy[cpu] + field[3] + field[4];
    });
    snapshot.takenAt = Clock::now();
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    const std::string own = readFile("/proc/self/stat");
    const size_t close = own.rfind(')');
    if (close != std::string::npos) {
        const char *cursor = own.c_str() + close + 2;
        for (int field = 0; field < 11 && *cursor; ++field)
            cursor = std::strchr(cursor, ' ') ? std::strchr(cursor, ' ') + 1 : "";
        char *end = nullptr;
        const unsigned long long user = std::strtoull(cursor, &end, 10);
        snapshot.ownTicks = user + std::strtoull(end, nullptr, 10);
    }
    forEachOwnThread([&snapshot](long thread, const std::string &folder, bool worker) {
        if (worker)
            snapshot.threads[thread] = schedstat(folder);
        else
            snapshot.others[thread] = schedstat(folder).first;
    });
    return snapshot;
}

// Other threads runnable right now: the kernel's count of runnable threads in the whole system,
// less our workers and the calling thread, which runs as it asks.
int othersRunningNow()
{
    const std::string stat = readFile("/proc/stat");
    const size_t at = stat.find("\nprocs_running ");
    if (at == std::string::npos)
        return -1;
    const long running = std::atol(stat.c_str() + at + 15);
    long own = 0;
    const long self = gettid();
    forEachOwnThread([&own, self](long thread, const std::string &folder, bool worker) {
        if (!worker && thread != self)
            return;
        const std::string task = readFile(folder + "/stat");
        const size_t close = task.rfind(')');
        if (close != std::string::npos && close + 2 < task.size() && task[close + 2] == 'R')
            ++own;
    });
    return int(std::max(0L, running - own));
}

// The figures of the interval between two snapshots, for every processor of the system.
struct Interval {
    bool valid = false;
    Clock::time_point start;
    std::vector<double> busy;
    double ownBusy = 0;
    double ownShare = 1;
    double quota = 0;
};

Interval compare(const Snapshot &before, const Snapshot &after)
{
    Interval interval;
    interval.busy.assign(processorCount(), 0);
    int processors = 0;
    for (int cpu = 0; cpu < processorCount(); ++cpu) {
        const unsigned long long total = after.total[cpu] - before.total[cpu];
        if (after.total[cpu] <= before.total[cpu])
            continue;
        interval.busy[cpu] = double(after.busy[cpu] - before.busy[cpu]) / double(total);
        ++processors;
    }
    if (processors == 0)
        return interval;
    unsigned long long run = 0;
    unsigned long long wait = 0;
    for (const auto &[thread, times] : after.threads) {
        const auto earlier = before.threads.find(thread);
        const std::pair<unsigned long long, unsigned long long> start =
            earlier == before.threads.end() ? std::pair{0ULL, 0ULL} : earlier->second;
        run += times.first - std::min(times.first, start.first);
        wait += times.second - std::min(times.second, start.second);
    }
    // The workers' time is the process's, which keeps the time of threads that have ended (a
    // finished request's workers), less that of our other threads.
    unsigned long long othersRun = 0;
    for (const auto &[thread, ran] : after.others) {
        const auto earlier = before.others.find(thread);
        othersRun += ran - std::min(ran, earlier == before.others.end() ? 0ULL : earlier->second);
    }
    const double span = std::chrono::duration<double>(after.takenAt - before.takenAt).count();
    static const double tick = 1.0 / double(std::max(1L, sysconf(_SC_CLK_TCK)));
    const double ownSeconds = double(after.ownTicks - std::min(after.ownTicks, before.ownTicks)) * tick;
    interval.ownBusy = span > 0 ? std::max(0.0, ownSeconds - double(othersRun) / 1e9) / span : 0;
    interval.ownShare = run + wait > 0 ? double(run) / double(run + wait) : 1.0;
    interval.valid = true;
    return interval;
}

class Sampler
{
public:
    static Sampler &instance()
    {
        // Never destroyed: its thread runs until the process ends.
        static Sampler *const sampler = new Sampler;
        return *sampler;
    }

    void start()
    {
        std::call_once(m_started, [this] {
            std::thread([this] {
                run();
            }).detach();
        });
    }

    [[nodiscard]] Interval latest()
    {
        std::lock_guard lock(m_mutex);
        return m_latest;
    }

    // Keeps the short period while workers are asked for.
    void noteAsked()
    {
        m_lastAsked.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }

    // Ends the current interval now, so that the next one holds only what follows; with `watch`,
    // reads the threads runnable every few hundred microseconds for the next milliseconds.
    void poke(bool watch)
    {
        {
            std::lock_guard lock(m_mutex);
            m_poked = true;
            if (watch)
                m_watchUntil = Clock::now() + kWatchFor;
        }
        m_wake.notify_one();
    }

    // The latest reading of a watch: its serial number (0 before the first) and the other threads
    // runnable.
    [[nodiscard]] std::pair<unsigned, int> reading() const
    {
        const std::uint64_t packed = m_reading.load(std::memory_order_acquire);
        return {unsigned(packed >> 32), int(std::uint32_t(packed))};
    }

    [[nodiscard]] const Topology &topology() const
    {
        return m_topology;
    }

    [[nodiscard]] int defaultThreads() const
    {
        return m_defaultThreads;
    }

private:
    Sampler()
        : m_topology(readTopology())
        // Asked once: on a hybrid processor it pins the calling thread for a moment.
        , m_defaultThreads(std::max(1, int(common_cpu_get_num_math())))
    {
    }

    [[noreturn]] void run()
    {
        Snapshot before = takeSnapshot();
        Clock::time_point beforeAt = Clock::now();
        // The interval that a request's start began: the running answer's first figures, kept
        // short so that a start that guessed wrong is put right soon.
        bool first = false;
        unsigned serial = 0;
        std::unique_lock lock(m_mutex);
        for (;;) {
            const Clock::time_point asked{Clock::duration(m_lastAsked.load(std::memory_order_relaxed))};
            const auto period = first ? kShortest : Clock::now() - asked < kActiveFor ? kPeriod : kIdlePeriod;
            const Clock::time_point end = Clock::now() + period;
            // A count that drops for one reading only may be a thread between two time slices.
            int previous = -1;
            while (!m_poked && Clock::now() < end) {
                if (Clock::now() >= m_watchUntil) {
                    m_wake.wait_until(lock, end, [this] {
                        return m_poked || Clock::now() < m_watchUntil;
                    });
                    continue;
                }
                lock.unlock();
                const int now = othersRunningNow();
                if (previous >= 0 && now >= 0)
                    m_reading.store(std::uint64_t(++serial) << 32 | std::uint32_t(std::max(now, previous)), std::memory_order_release);
                previous = now;
                lock.lock();
                m_wake.wait_for(lock, kWatchStep, [this] {
                    return m_poked;
                });
            }
            const bool poked = std::exchange(m_poked, false);
            const bool tooShort = Clock::now() - beforeAt < kShortest;
            lock.unlock();
            Snapshot after = takeSnapshot();
            const Clock::time_point afterAt = Clock::now();
            Interval interval = compare(before, after);
            interval.start = beforeAt;
            interval.quota = readQuota();
            before = std::move(after);
            beforeAt = afterAt;
            first = poked;
            lock.lock();
            // Cut short by a start, the few milliseconds are dropped: what the last interval says
            // stands until the first one of the answer ends.
            if (!tooShort)
                m_latest = std::move(interval);
        }
    }

    std::once_flag m_started;
    const Topology m_topology;
    const int m_defaultThreads;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_poked = false;
    Clock::time_point m_watchUntil;
    std::atomic<std::uint64_t> m_reading{0};
    std::atomic<Clock::rep> m_lastAsked{0};
    Interval m_latest;
};

// The figures for the calling thread's affinity mask; a quiet machine until the sampler's first
// interval ends.
CpuFigures currentFigures(const Interval &interval)
{
    Sampler &sampler = Sampler::instance();
    CpuFigures figures;
    figures.defaultThreads = sampler.defaultThreads();
    figures.quota = interval.valid ? interval.quota : readQuota();
    figures.ownBusy = interval.ownBusy;
    figures.ownShare = interval.ownShare;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool masked = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    for (int cpu = 0; cpu < processorCount(); ++cpu) {
        if (masked && !CPU_ISSET(cpu, &allowed))
            continue;
        figures.processors.push_back(
            {sampler.topology().core[cpu], bool(sampler.topology().efficiency[cpu]), interval.valid ? interval.busy[cpu] : 0.0});
    }
    return figures;
}

// The latest watch reading's serial number and the count it gives the calling thread's request;
// 0 workers when none came since the request started. Asked between every two operations of an
// evaluation, so a reading is counted once.
std::pair<unsigned, int> countFromReading()
{
    const auto [serial, others] = Sampler::instance().reading();
    if (serial == t_request.startReading || t_request.chosenFrom.processors.empty())
        return {serial, 0};
    if (serial != t_request.countedReading) {
        CpuFigures figures = t_request.chosenFrom;
        figures.othersNow = others;
        t_request.counted = chooseWorkers(figures);
        t_request.countedReading = serial;
    }
    return {serial, t_request.counted};
}

} // namespace

void WorkerCount::setThreadCount(int threads)
{
    g_fixed.store(std::max(0, threads));
}

int WorkerCount::threadCount()
{
    const int fixed = g_fixed.load();
    if (fixed > 0) {
        t_request.running = fixed;
        return fixed;
    }
    Sampler &sampler = Sampler::instance();
    sampler.start();
    sampler.noteAsked();
    CpuFigures figures = currentFigures(sampler.latest());
    t_request.chosenFrom = figures;
    figures.othersNow = othersRunningNow();
    t_request.chosenAt = Clock::now();
    t_request.startReading = t_request.appliedReading = t_request.countedReading = sampler.reading().first;
    t_request.raiseTo = 0;
    t_request.running = chooseWorkers(figures);
    sampler.poke(t_request.running < quietWorkers(figures));
    return t_request.running;
}

int WorkerCount::usableCores()
{
    return quietWorkers(currentFigures(Interval{}));
}

void WorkerCount::follow(llama_context *context)
{
    int threads = g_fixed.load();
    if (threads == 0) {
        Sampler &sampler = Sampler::instance();
        sampler.noteAsked();
        const Interval latest = sampler.latest();
        if (t_request.raiseTo > 0)
            threads = t_request.raiseTo;
        else if (latest.valid && latest.start >= t_request.chosenAt)
            threads = chooseWorkers(currentFigures(latest));
        else if (const auto [serial, count] = countFromReading(); count > 0 && serial != t_request.appliedReading)
            threads = count;
        if (threads == 0)
            return;
        t_request.appliedReading = countFromReading().first;
    }
    t_request.raiseTo = 0;
    t_request.running = threads;
    const int before = llama_n_threads(context);
    if (before == threads && llama_n_threads_batch(context) == threads)
        return;
    qCDebug(quorvinexEngines) << "Workers:" << before << "->" << threads;
    llama_set_n_threads(context, threads, threads);
}

bool WorkerCount::restartWanted()
{
    if (!t_request.restartable)
        return false;
    const int fixed = g_fixed.load(std::memory_order_relaxed);
    const int workers = fixed > 0 ? fixed : countFromReading().second;
    // The work done so far is lost: worth it only for twice the workers (a start that another
    // program's spinning threads held to one or two). A smaller gain waits for the next evaluation.
    if (workers <= t_request.running || workers < 2 * t_request.running)
        return false;
    qCDebug(quorvinexEngines) << "Workers:" << t_request.running << "->" << workers << "(the evaluation starts again)";
    t_request.raiseTo = workers;
    return true;
}

WorkerCount::Restartable::Restartable()
{
    t_request.restartable = true;
}

WorkerCount::Restartable::~Restartable()
{
    t_request.restartable = false;
}

void WorkerCount::nameWorkerThread()
{
    pthread_setname_np(pthread_self(), kWorkerName);
}

void WorkerCount::startSampling()
{
    if (g_fixed.load() == 0)
        Sampler::instance().start();
}
