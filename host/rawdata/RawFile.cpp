#include "host/rawdata/RawFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "host/rawdata/MzmlCoding.h"
#include "host/rawdata/RawFileAccess.h"

namespace ri1100 {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Where `markup` (which starts with '<') first stands in `text` at or after `from`. Each '<' is found with
// memchr and the rest of the markup compared in place: the markup is looked for at every tag of a file, and
// a comparison call for each '<' costs more than the few characters it compares.
std::size_t FindMarkup(std::string_view text, std::string_view markup, std::size_t from) {
    for (std::size_t at = text.find('<', from); at != npos; at = text.find('<', at + 1)) {
        if (text.size() - at < markup.size()) return npos;
        std::size_t matched = 1;
        while (matched < markup.size() && text[at + matched] == markup[matched]) ++matched;
        if (matched == markup.size()) return at;
    }
    return npos;
}

// The end of the start tag that begins at `at` (the position of its '>'), skipping quoted values. A '<'
// cannot appear inside a tag, even quoted, so the search never runs past the next tag. The next '>' and the
// next quote of each kind are searched for with find and searched for again only once passed, so a tag is
// read in time in proportion to its length however many quoted values it holds.
std::size_t TagEnd(std::string_view bytes, std::size_t at) {
    const std::string_view tag = bytes.substr(0, std::min(bytes.size(), bytes.find('<', at + 1)));
    std::size_t end = tag.find('>', at);
    std::size_t doubleQuote = tag.find('"', at);
    std::size_t singleQuote = tag.find('\'', at);
    for (;;) {
        const std::size_t quote = std::min(doubleQuote, singleQuote);
        if (end < quote) return end;
        if (quote == npos) return npos;
        const std::size_t close = tag.find(tag[quote], quote + 1);
        if (close == npos) return npos;
        const std::size_t after = close + 1;
        if (end < after) end = tag.find('>', after);
        if (doubleQuote < after) doubleQuote = tag.find('"', after);
        if (singleQuote < after) singleQuote = tag.find('\'', after);
    }
}

std::string Unescaped(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t amp = text.find('&', i);
        plain.append(text.substr(i, amp == npos ? npos : amp - i));  // the text up to the next entity
        if (amp == npos) break;
        i = amp;
        // Entity names are short: a ';' further on ends something else, and the '&' stands for itself.
        const std::size_t semicolon = text.substr(i, 12).find(';');
        if (semicolon == npos) {
            plain += '&';
            continue;
        }
        const std::size_t end = i + semicolon;
        const std::string_view entity = text.substr(i + 1, end - i - 1);
        if (entity == "amp")
            plain += '&';
        else if (entity == "lt")
            plain += '<';
        else if (entity == "gt")
            plain += '>';
        else if (entity == "quot")
            plain += '"';
        else if (entity == "apos")
            plain += '\'';
        else if (entity.size() > 1 && entity[0] == '#') {
            unsigned code = 0;
            const bool hex = entity[1] == 'x';
            const auto digits = entity.substr(hex ? 2 : 1);
            const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
            if (parsed.ec == std::errc() && code > 0 && code < 0x80) plain += static_cast<char>(code);
        } else {
            plain += text.substr(i, end - i + 1);
        }
        i = end;
    }
    return plain;
}

// Characters that end a name inside a start tag: blanks, '=', '>' and '/'. Tags are read a character at a
// time, so one table lookup decides each.
constexpr std::array<bool, 256> MakeNameEnds() {
    std::array<bool, 256> ends{};
    for (const char c : {' ', '\t', '\r', '\n', '=', '>', '/'}) ends[static_cast<unsigned char>(c)] = true;
    return ends;
}
constexpr std::array<bool, 256> kNameEnds = MakeNameEnds();

bool EndsName(char c) { return kNameEnds[static_cast<unsigned char>(c)]; }

// The value of attribute `name` in a start tag (its text from '<' to '>') as it stands there, entities
// and all.
std::optional<std::string_view> RawAttribute(std::string_view tag, std::string_view name) {
    std::size_t i = 1;
    while (i < tag.size() && !EndsName(tag[i])) ++i;  // the element name
    while (i < tag.size()) {
        while (i < tag.size() && IsBlank(tag[i])) ++i;
        const std::size_t nameStart = i;
        while (i < tag.size() && !EndsName(tag[i])) ++i;
        const std::string_view attribute = tag.substr(nameStart, i - nameStart);
        while (i < tag.size() && IsBlank(tag[i])) ++i;
        if (i >= tag.size() || tag[i] != '=') {
            if (attribute.empty()) ++i;
            continue;
        }
        ++i;
        while (i < tag.size() && IsBlank(tag[i])) ++i;
        if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return std::nullopt;
        const char quote = tag[i++];
        const std::size_t valueEnd = tag.find(quote, i);
        if (valueEnd == npos) return std::nullopt;
        if (attribute == name) return tag.substr(i, valueEnd - i);
        i = valueEnd + 1;
    }
    return std::nullopt;
}

// The value of attribute `name` in a start tag (its text from '<' to '>').
std::optional<std::string> Attribute(std::string_view tag, std::string_view name) {
    const auto raw = RawAttribute(tag, name);
    if (!raw) return std::nullopt;
    return Unescaped(*raw);
}

// The attribute is there and holds `value` (false when it is missing). Values without entities, the usual
// ones, are compared where they stand.
bool AttributeIs(std::string_view tag, std::string_view name, std::string_view value) {
    const auto raw = RawAttribute(tag, name);
    if (!raw) return false;
    if (raw->find('&') == npos) return *raw == value;
    return Unescaped(*raw) == value;
}

template <typename T>
std::optional<T> Number(std::string_view text) {
    text = Trimmed(text);
    T value{};
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

template <typename T>
std::optional<T> NumberAttribute(std::string_view tag, std::string_view name) {
    const auto text = Attribute(tag, name);
    if (!text) return std::nullopt;
    return Number<T>(*text);
}

// Calls fn(tag) for every start tag `open` (e.g. "<cvParam") inside [from, to); nothing outside that range
// is looked at.
template <typename Fn>
void ForEachTag(std::string_view bytes, std::string_view open, std::size_t from, std::size_t to, Fn fn) {
    const std::string_view range = bytes.substr(0, std::min(to, bytes.size()));
    for (std::size_t at = FindMarkup(range, open, from); at != npos; at = FindMarkup(range, open, at + 1)) {
        const std::size_t after = at + open.size();
        if (after < range.size() && !IsBlank(range[after]) && range[after] != '>' && range[after] != '/') continue;
        const std::size_t end = TagEnd(range, at);
        if (end == npos) return;
        fn(bytes.substr(at, end + 1 - at));
    }
}

struct DecodedArray {
    enum Kind { Other, Wavelength, Intensity } kind = Other;
    std::vector<float> values;
    bool ok = false;
};

// Decodes the array element [from, to) of length values; its decoded bytes are taken from budget, and an
// array that needs more than is left does not decode.
DecodedArray DecodeArray(std::string_view bytes, std::size_t from, std::size_t to, std::size_t length,
                         std::size_t& budget) {
    bytes = bytes.substr(0, to);  // the array's element: nothing after it is searched
    DecodedArray array;
    bool wide = false;
    bool zlib = false;
    ForEachTag(bytes, "<cvParam", from, to, [&](std::string_view tag) {
        const auto raw = RawAttribute(tag, "accession");
        if (!raw) return;
        const std::string unescaped = raw->find('&') == npos ? std::string() : Unescaped(*raw);
        const std::string_view accession = raw->find('&') == npos ? *raw : std::string_view(unescaped);
        if (accession == "MS:1000617") array.kind = DecodedArray::Wavelength;
        if (accession == "MS:1000515") array.kind = DecodedArray::Intensity;
        if (accession == "MS:1000523") wide = true;
        if (accession == "MS:1000574") zlib = true;
    });
    const std::size_t open = FindMarkup(bytes, "<binary>", from);
    const std::size_t close = open == npos ? npos : FindMarkup(bytes, "</binary>", open);
    if (open == npos || close == npos) return array;
    const std::string_view text = Trimmed(bytes.substr(open + 8, close - open - 8));
    if (length == 0 && text.empty()) {
        array.ok = true;  // an empty array may be written as empty text
        return array;
    }
    std::string raw;
    if (!rawdata::DecodeBase64(text, raw)) return array;
    const std::size_t size = length * (wide ? 8 : 4);
    if (size > budget) return array;
    budget -= size;
    std::string plain;
    if (zlib) {
        if (!rawdata::Inflate(raw, size, plain)) return array;
    } else {
        if (raw.size() != size) return array;
        plain = std::move(raw);
    }
    array.values = wide ? rawdata::DoublesFromLittleEndian(plain) : rawdata::FloatsFromLittleEndian(plain);
    array.ok = true;
    return array;
}

// Decodes the spectrum element [start, end); false when it does not decode.
bool DecodeSpectrum(std::string_view bytes, std::size_t start, std::size_t end, RawScan& scan) {
    bytes = bytes.substr(0, end);  // the spectrum's element: nothing after it is searched
    const std::size_t tagEnd = TagEnd(bytes, start);
    if (tagEnd == npos) return false;
    const std::string_view tag = bytes.substr(start, tagEnd + 1 - start);
    const auto length = NumberAttribute<unsigned long>(tag, "defaultArrayLength");
    if (!length || *length > rawdata::kMaxScanPoints) return false;

    bool timed = false;
    ForEachTag(bytes, "<cvParam", tagEnd, end, [&](std::string_view param) {
        if (timed || !AttributeIs(param, "accession", "MS:1000016")) return;
        const auto value = NumberAttribute<float>(param, "value");
        if (!value || !std::isfinite(*value)) return;
        scan.timeMin = AttributeIs(param, "unitAccession", "UO:0000010") ? *value / 60.0f : *value;
        timed = true;
    });
    if (!timed) return false;

    bool haveWavelengths = false;
    bool haveIntensities = false;
    std::size_t budget = 2 * rawdata::kMaxArrayBytes;  // the two arrays a spectrum needs, at 64 bits
    for (std::size_t at = FindMarkup(bytes, "<binaryDataArray", tagEnd); at != npos;) {
        if (bytes.compare(at, 20, "<binaryDataArrayList") == 0) {
            at = FindMarkup(bytes, "<binaryDataArray", at + 1);
            continue;
        }
        const std::size_t close = FindMarkup(bytes, "</binaryDataArray>", at);
        if (close == npos) return false;
        DecodedArray array = DecodeArray(bytes, at, close, *length, budget);
        if (!array.ok) return false;
        if (array.kind == DecodedArray::Wavelength && !haveWavelengths) {
            scan.wavelengthsNm = std::move(array.values);
            haveWavelengths = true;
        } else if (array.kind == DecodedArray::Intensity && !haveIntensities) {
            scan.intensities = std::move(array.values);
            haveIntensities = true;
        }
        at = FindMarkup(bytes, "<binaryDataArray", close + 1);
    }
    return haveWavelengths && haveIntensities;
}

// Checks one index of the index list: every offset must point at the start tag of its element (in
// file order when `starts` is given: then there must be one offset for each of them).
bool IndexMatches(std::string_view bytes, std::size_t from, std::size_t to, std::string_view element,
                  const std::vector<std::size_t>* starts) {
    std::size_t matched = 0;
    std::size_t previous = 0;
    bool ok = true;
    ForEachTag(bytes, "<offset", from, to, [&](std::string_view tag) {
        if (!ok) return;
        const std::size_t valueStart = static_cast<std::size_t>(tag.data() - bytes.data()) + tag.size();
        const std::size_t valueEnd = bytes.find('<', valueStart);
        const auto offset = Number<unsigned long>(bytes.substr(valueStart, valueEnd - valueStart));
        // The elements are indexed in file order, so each offset lies past the one before it.
        if (!offset || *offset >= bytes.size() || (matched > 0 && *offset <= previous) ||
            bytes.compare(*offset, element.size(), element) != 0 ||
            (starts && (matched >= starts->size() || *offset != (*starts)[matched]))) {
            ok = false;
            return;
        }
        const std::size_t elementTagEnd = TagEnd(bytes, *offset);
        if (elementTagEnd == npos ||
            Attribute(bytes.substr(*offset, elementTagEnd - *offset), "id") != Attribute(tag, "idRef"))
            ok = false;
        previous = *offset;
        ++matched;
    });
    return ok && (!starts || matched == starts->size());
}

void CheckIndex(std::string_view bytes, std::size_t listEnd, const std::vector<std::size_t>& starts,
                RawFileSummary& summary) {
    const std::size_t offsetTag = FindMarkup(bytes, "<indexListOffset>", listEnd);
    if (offsetTag == npos) return;
    const std::size_t offsetEnd = bytes.find('<', offsetTag + 17);
    const auto indexListOffset = Number<unsigned long>(bytes.substr(offsetTag + 17, offsetEnd - offsetTag - 17));
    if (!indexListOffset || *indexListOffset >= bytes.size() || bytes.compare(*indexListOffset, 10, "<indexList") != 0)
        return;
    bool spectraIndexed = false;
    bool ok = true;
    const std::string_view indexList = bytes.substr(0, offsetTag);
    std::size_t indexClose = 0;  // the first "</index>" at or after the current index, found once for all
    std::size_t checkedTo = 0;   // the end of the index before
    ForEachTag(bytes, "<index", *indexListOffset, offsetTag, [&](std::string_view tag) {
        const std::size_t from = static_cast<std::size_t>(tag.data() - bytes.data()) + tag.size();
        if (from < checkedTo) {  // an index inside another: each part of the list is looked at once
            ok = false;
            return;
        }
        if (indexClose < from) indexClose = FindMarkup(indexList, "</index>", from);
        const std::size_t to = std::min(indexClose, offsetTag);
        checkedTo = to;
        const std::string name = Attribute(tag, "name").value_or("");
        if (name == "spectrum") {
            spectraIndexed = true;
            ok = ok && IndexMatches(bytes, from, to, "<spectrum ", &starts);
        } else if (name == "chromatogram") {
            ok = ok && IndexMatches(bytes, from, to, "<chromatogram ", nullptr);
        }
    });
    // A file without spectra has no spectrum index.
    summary.indexMatches = ok && (spectraIndexed || starts.empty());
}

void CheckChecksum(std::string_view bytes, std::size_t listEnd, RawFileSummary& summary) {
    constexpr std::string_view kOpen = "<fileChecksum>";
    const std::size_t open = FindMarkup(bytes, kOpen, listEnd);
    if (open == npos) return;
    const std::size_t close = FindMarkup(bytes, "</fileChecksum>", open);
    if (close == npos) return;  // cut off while it was being finished
    rawdata::Sha1 sha1;
    sha1.Update(bytes.data(), open + kOpen.size());
    std::string stated(Trimmed(bytes.substr(open + kOpen.size(), close - open - kOpen.size())));
    std::transform(stated.begin(), stated.end(), stated.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c); });
    summary.checksum = stated == sha1.Hex() ? RawChecksumState::Valid : RawChecksumState::Invalid;
}

void ReadHeader(std::string_view bytes, std::size_t listTag, RawFileSummary& summary) {
    ForEachTag(bytes, "<mzML", 0, listTag,
               [&](std::string_view tag) { summary.run.name = Attribute(tag, "id").value_or(""); });
    std::size_t runTag = npos;
    ForEachTag(bytes, "<run", 0, listTag, [&](std::string_view tag) {
        summary.run.startTimeStamp = Attribute(tag, "startTimeStamp").value_or("");
        runTag = static_cast<std::size_t>(tag.data() - bytes.data());
    });
    if (runTag == npos) return;
    ForEachTag(bytes, "<userParam", runTag, listTag, [&](std::string_view tag) {
        const std::string name = Attribute(tag, "name").value_or("");
        const int value = NumberAttribute<int>(tag, "value").value_or(0);
        if (name == "wavelength window start") summary.run.windowStartNm = value;
        if (name == "wavelength window end") summary.run.windowEndNm = value;
    });
}

void AddToRanges(const RawScan& scan, RawFileSummary& summary) {
    if (summary.scans == 0) {
        summary.firstTimeMin = summary.lastTimeMin = scan.timeMin;
    } else {
        summary.firstTimeMin = std::min(summary.firstTimeMin, scan.timeMin);
        summary.lastTimeMin = std::max(summary.lastTimeMin, scan.timeMin);
    }
    for (const float nm : scan.wavelengthsNm) {
        if (!std::isfinite(nm)) continue;
        if (!summary.hasWavelengths) {
            summary.lowestWavelengthNm = summary.highestWavelengthNm = nm;
            summary.hasWavelengths = true;
        }
        summary.lowestWavelengthNm = std::min(summary.lowestWavelengthNm, nm);
        summary.highestWavelengthNm = std::max(summary.highestWavelengthNm, nm);
    }
}

using rawdata::file_access::MappedFile;
namespace file_access = rawdata::file_access;

}  // namespace

const char* RawChecksumStateName(RawChecksumState state) {
    switch (state) {
    case RawChecksumState::Valid:
        return "valid";
    case RawChecksumState::Invalid:
        return "invalid";
    case RawChecksumState::Unfinished:
        return "unfinished";
    }
    return "unfinished";
}

RawFileSummary ReadRawBytes(std::string_view bytes, const std::function<void(const RawScan&)>& onScan) {
    RawFileSummary summary;
    const std::size_t mzml = FindMarkup(bytes, "<mzML", 0);
    const std::size_t listTag = mzml == npos ? npos : FindMarkup(bytes, "<spectrumList", mzml);
    const std::size_t listTagEnd = listTag == npos ? npos : TagEnd(bytes, listTag);
    if (listTagEnd == npos) {
        summary.error = mzml == npos ? "not an mzML file" : "no spectrum list (not a raw data file, or cut off early)";
        return summary;
    }
    summary.readable = true;
    ReadHeader(bytes, listTag, summary);
    summary.declaredScans = NumberAttribute<long>(bytes.substr(listTag, listTagEnd - listTag), "count").value_or(0);

    const std::size_t listStart = listTagEnd + 1;
    const std::size_t listEnd = FindMarkup(bytes, "</spectrumList>", listStart);
    const std::size_t spectraEnd = listEnd == npos ? bytes.size() : listEnd;
    std::vector<std::size_t> starts;  // every spectrum element, decoded or not, for the index check
    std::size_t tail = listStart;
    RawScan scan;
    // Each spectrum is searched for once and the next one after its end, so reading takes time in
    // proportion to the file's size.
    const std::string_view spectra = bytes.substr(0, spectraEnd);
    for (std::size_t at = FindMarkup(spectra, "<spectrum ", listStart); at != npos;
         at = FindMarkup(spectra, "<spectrum ", tail)) {
        const std::size_t close = FindMarkup(spectra, "</spectrum>", at);
        if (close == npos) {
            summary.truncatedScan = true;
            break;
        }
        const std::size_t end = close + 11;
        starts.push_back(at);
        tail = end;
        scan = RawScan{};
        scan.index = summary.scans;
        if (!DecodeSpectrum(bytes, at, end, scan) || scan.wavelengthsNm.size() != scan.intensities.size()) {
            ++summary.damagedScans;
            continue;
        }
        AddToRanges(scan, summary);
        ++summary.scans;
        if (onScan) onScan(scan);
    }
    if (listEnd == npos) {
        // A file that was being written: bytes after the last whole spectrum are a spectrum cut short.
        if (!summary.truncatedScan && !Trimmed(bytes.substr(tail)).empty()) summary.truncatedScan = true;
        return summary;
    }
    CheckIndex(bytes, listEnd, starts, summary);
    CheckChecksum(bytes, listEnd, summary);
    return summary;
}

RawFileSummary ReadRawFile(const std::string& path, const std::function<void(const RawScan&)>& onScan) {
    const MappedFile file(path);
    if (!file.open()) {
        RawFileSummary summary;
        summary.error = "cannot open " + path + ": " + file.error();
        return summary;
    }
    return ReadRawBytes(file.bytes(), onScan);
}

RawFileRecovery RecoverRawFile(const std::string& path) {
    RawFileRecovery result;
    auto file = std::make_unique<MappedFile>(path);
    if (!file->open()) {
        result.error = "cannot open " + path + ": " + file->error();
        return result;
    }
    const RawFileSummary before = ReadRawBytes(file->bytes());
    if (!before.readable) {
        result.error = path + ": " + before.error;
        return result;
    }
    result.scansKept = before.scans;
    result.scansDropped = before.damagedScans + (before.truncatedScan ? 1 : 0);
    if (before.Complete()) {
        result.outcome = RawFileRecovery::Outcome::AlreadyComplete;
        return result;
    }
    if (before.checksum == RawChecksumState::Invalid) {
        // The file was finished and changed afterwards: a new checksum would pass the damage off as sound.
        result.error = path +
                       ": the file was finished but its checksum does not match its contents (changed or "
                       "damaged afterwards); it is not recovered";
        return result;
    }

    const std::string temporary = path + ".recovering";
    file_access::RemoveFile(temporary);  // left by a recovery that did not end
    std::string error;
    auto writer = rawdata::MzmlFileWriter::Create(temporary, before.run, error);
    if (!writer) {
        result.error = "cannot create " + temporary + ": " + error;
        return result;
    }
    ReadRawBytes(file->bytes(), [&](const RawScan& scan) {
        writer->AddScan({scan.timeMin, scan.wavelengthsNm, scan.intensities});
    });
    file.reset();  // a file still mapped cannot be replaced on every platform
    const bool finished = writer->Finish();
    if (!finished || writer->ScanCount() != static_cast<std::size_t>(before.scans)) {
        result.error = writer->Error().empty() ? "the spectra could not be written again" : writer->Error();
        file_access::RemoveFile(temporary);
        return result;
    }
    std::string moveError;
    if (!file_access::MoveOver(temporary, path, moveError)) {
        result.error = "cannot replace " + path + ": " + moveError;
        file_access::RemoveFile(temporary);
        return result;
    }
    result.outcome = RawFileRecovery::Outcome::Recovered;
    return result;
}

}  // namespace ri1100
