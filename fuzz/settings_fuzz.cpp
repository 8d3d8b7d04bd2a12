// Arbitrary bytes as the settings file, then reads and a write of a few keys.
// What must hold: a value written reads back trimmed, no other value changes,
// the file is UTF-8 afterwards, and the same write again changes nothing.
// A name that a line cannot hold leaves the file as it was.

#include "ini_text.h"
#include "settings_file.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

using Probe = std::pair<QString, QString>;  // section, key

// A folder of its own, on tmpfs where there is one (every write is flushed),
// removed when the fuzzer ends normally.
class FuzzFolder {
public:
    FuzzFolder()
    {
        // mkdtemp overwrites the X's in place, so both patterns are writable arrays and not string
        // literals. The name it returns points into the array, and path keeps a copy that outlives
        // the constructor.
        char pattern[] = "/dev/shm/vantro-fuzz-XXXXXX";
        char fallback[] = "/tmp/vantro-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path = made ? made : ::mkdtemp(fallback);
    }
    ~FuzzFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

const std::string& fuzzFolder()
{
    // Made on the first call and shared by every input of the process. An abort in check() runs no
    // destructor, so the folder and the failing file stay behind.
    static const FuzzFolder folder;
    return folder.path;
}

std::string iniPath()
{
    return fuzzFolder() + "/Vantro.ini";
}

std::string fileContent()
{
    // Binary, so that the comparisons see the exact bytes. A file that cannot be opened reads as
    // empty text.
    std::ifstream in(iniPath(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void check(bool holds, const char* what)
{
    if (holds)
        return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

QString trimmedName(const QString& name)
{
    // Drops only spaces and tabs, where QString::trimmed() would drop other white space too:
    // "\tMODE" becomes "MODE". A blank name ends with first equal to last and gives an empty
    // string.
    qsizetype first = 0;
    qsizetype last = name.size();
    while (first < last && (name[first] == u' ' || name[first] == u'\t'))
        ++first;
    while (last > first && (name[last - 1] == u' ' || name[last - 1] == u'\t'))
        --last;
    return name.mid(first, last - first);
}

bool sameProbe(const Probe& a, const Probe& b)
{
    // {" FOLDER1 ", "in"} and {"Folder1", "IN"} count as one value here.
    return trimmedName(a.first).compare(trimmedName(b.first), Qt::CaseInsensitive) == 0
        && trimmedName(a.second).compare(trimmedName(b.second), Qt::CaseInsensitive) == 0;
}

QString consumeText(FuzzedDataProvider& data, std::size_t maxBytes)
{
    return QString::fromStdString(data.ConsumeRandomLengthString(maxBytes));
}

Probe pickProbe(FuzzedDataProvider& data)
{
    static const QString sections[] = {"Folder1", "folder1", " FOLDER1 ", "Location", "A"};
    static const QString keys[] = {"IN", "in", "OUT", "\tMODE", "Left"};
    // The range includes its upper end, so with five names an index of 5 is possible and stands
    // for free text from the input.
    const std::size_t s = data.ConsumeIntegralInRange<std::size_t>(0, std::size(sections));
    const std::size_t k = data.ConsumeIntegralInRange<std::size_t>(0, std::size(keys));
    const QString section = s < std::size(sections) ? sections[s] : consumeText(data, 12);
    const QString key = k < std::size(keys) ? keys[k] : consumeText(data, 12);
    return {section, key};
}

void checkWrite(const Probe& written, const QString& value, const std::vector<Probe>& probes,
                const std::vector<QString>& before)
{
    using vantro::Module1::getIni;
    // Needs the first write done and before[i] read ahead of it for probes[i]. Probes that name
    // the written value are skipped below, since theirs was meant to change.
    check(getIni(written.first, written.second) == vantro::ini::readBackOf(value), "value reads back");
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (!sameProbe(probes[i], written))
            check(getIni(probes[i].first, probes[i].second) == before[i], "other values unchanged");
    }
    const std::string after = fileContent();
    check(QByteArrayView(after.data(), qsizetype(after.size())).isValidUtf8(), "file is UTF-8");
    vantro::Module1::putIni(written.first, written.second, value);
    check(fileContent() == after, "the same write again changes nothing");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    vantro::settings::setSettingsFolderForTesting(QString::fromStdString(fuzzFolder()));
    FuzzedDataProvider data(bytes, size);
    const Probe written = pickProbe(data);
    const QString value = consumeText(data, 64);
    const std::string content = data.ConsumeRemainingBytesAsString();
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the first read. Truncation drops what the previous input left.
    std::ofstream(iniPath(), std::ios::binary | std::ios::trunc) << content;

    const std::vector<Probe> probes = {written, {"Folder1", "IN"}, {"Folder1", "OUT"}, {"Location", "Left"},
                                       {"A", "B"}, {"a", "in"}};
    std::vector<QString> before;
    for (const Probe& probe : probes)
        before.push_back(vantro::Module1::getIni(probe.first, probe.second));

    // Called for unusable names too: the file must then still equal content byte for byte.
    vantro::Module1::putIni(written.first, written.second, value);
    if (vantro::ini::isUsableSection(written.first) && vantro::ini::isUsableKey(written.second))
        checkWrite(written, value, probes, before);
    else
        check(fileContent() == content, "an unusable name leaves the file");
    return 0;
}
