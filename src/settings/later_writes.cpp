#include "later_writes.h"

#include "ini_text.h"
#include "settings_file.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vantro::settings {
namespace {

bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool sameKey(const Setting& a, const Setting& b)
{
    return sameName(a.section, b.section) && sameName(a.key, b.key);
}

// Values for one file, each key once.
struct Batch {
    QString path;
    std::vector<Setting> values;

    void take(Setting value)
    {
        for (Setting& held : values) {
            if (sameKey(held, value)) {
                held.value = std::move(value.value);
                return;
            }
        }
        values.push_back(std::move(value));
    }

    const Setting* find(const QString& section, const QString& key) const
    {
        for (const Setting& held : values) {
            if (sameName(held.section, section) && sameName(held.key, key))
                return &held;
        }
        return nullptr;
    }
};

// One thread writes the batches in the order they came. The file's path is
// decided when the values are stored, so that they go where they were meant
// to go whatever changes meanwhile.
class Writer {
public:
    Writer() = default;
    ~Writer()
    {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void store(const QString& path, std::vector<Setting> values)
    {
        {
            const std::lock_guard lock(mutex_);
            // Only the last batch still waits for its turn; one being written
            // is never changed under the writer.
            if (waiting_.empty() || waiting_.back().path != path)
                waiting_.push_back({path, {}});
            for (Setting& value : values)
                waiting_.back().take(std::move(value));
            // Started by the first value: a program that only reads has none.
            if (!thread_.joinable())
                thread_ = std::thread([this] { writeInTurn(); });
        }
        changed_.notify_all();
    }

    void waitUntilDone()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return waiting_.empty() && !busy_; });
    }

    std::optional<QString> unwritten(const QString& path, const QString& section, const QString& key)
    {
        const std::lock_guard lock(mutex_);
        for (auto batch = waiting_.rbegin(); batch != waiting_.rend(); ++batch) {
            if (batch->path != path)
                continue;
            if (const Setting* found = batch->find(section, key))
                return ini::readBackOf(found->value);
        }
        if (busy_ && writing_.path == path) {
            if (const Setting* found = writing_.find(section, key))
                return ini::readBackOf(found->value);
        }
        return std::nullopt;
    }

private:
    void writeInTurn()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (waiting_.empty())
                return;  // stopping, with everything written
            writing_ = std::move(waiting_.front());
            waiting_.pop_front();
            busy_ = true;
            lock.unlock();
            writeValues(writing_.path, writing_.values);
            lock.lock();
            busy_ = false;
            writing_ = {};
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> waiting_;
    Batch writing_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

Writer& writer()
{
    // Ended with the program, after everything stored was written.
    static Writer instance;
    return instance;
}

} // namespace

void storeLater(std::vector<Setting> values)
{
    std::erase_if(values, [](const Setting& value) {
        return !ini::isUsableSection(value.section) || !ini::isUsableKey(value.key);
    });
    const QString path = settingsPath();
    if (path.isEmpty() || values.empty())
        return;
    writer().store(path, std::move(values));
}

void waitUntilStored()
{
    writer().waitUntilDone();
}

std::optional<QString> unwrittenValue(const QString& path, const QString& section, const QString& key)
{
    return writer().unwritten(path, section, key);
}

} // namespace vantro::settings
