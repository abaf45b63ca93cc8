/*
 * Reads the deployment document's JSON into a DeploymentInfo and compares such records and version
 * texts. ParseDeploymentDocument sends the members through one MemberReader, which notes failures
 * in a single complete flag while reading continues, so one bad member does not cost the rest of
 * the plain fields. ReadApps and ReadApp put the apps and their downloadables in a fixed order, on
 * which the comparison by position in DeploymentChanged depends. RestartNeeded adds the plain
 * fields to that comparison, but only between two complete records. VersionBelow works on text
 * alone and needs no record.
 */
#include "Installers/Bootwarden/DeploymentInfo.h"

#include "sdk/glue/TextCoding.h"
#include "sdk/json/Json.h"

#include <algorithm>
#include <cstring>
#include <cwctype>

#include <uuid/uuid.h>

namespace bootwarden {

namespace {

// The element at index of an array: walked from the first child.
const JsonNode* ArrayElement(const JsonNode* array, int32_t index)
{
    // An index past the last element gives null, as does an empty array.
    const JsonNode* element = array->child;
    for (int32_t at = 0; element && at < index; ++at)
        element = element->next;
    return element;
}

} // namespace

// count includes room for a terminator: 32 admits at most 31 bytes, measured in UTF-8 before
// decoding. out is emptied first, so a refused member leaves no old text behind.
bool GetJsonText(const JsonNode* node, const char* key, std::wstring& out, size_t count, bool nullAllowed)
{
    const JsonNode* member = JsonGet(node, key);
    out.clear();
    if (member->type == JsonString && strlen(member->textValue) < count) {
        out = oxsdk::FromUtf8(member->textValue);
        return true;
    }
    // JsonGet answers a missing member with a null node without a key.
    return nullAllowed && member->type == JsonNull && member->key != nullptr;
}

bool GetJsonArrayText(const JsonNode* arrayNode, int32_t index, std::wstring& out)
{
    const JsonNode* element = ArrayElement(arrayNode, index);
    out = element && element->type == JsonString ? oxsdk::FromUtf8(element->textValue) : std::wstring();
    return element && element->type == JsonString;
}

namespace {

// Reads members one by one; any that is missing, of the wrong type or too long leaves
// its field empty and marks the record incomplete.
class MemberReader {
public:
    // The flag belongs to the record being filled and must outlive the reader, which clears it but
    // never sets it.
    explicit MemberReader(bool& complete) : m_complete(complete) {}

    void Integer(const JsonNode* node, const char* key, int32_t& out)
    {
        const JsonNode* member = JsonGet(node, key);
        out = 0;
        // The range is checked before the cast, so 3000000000 leaves 0 and an incomplete record
        // instead of a wrapped number.
        if (member->type == JsonInteger && member->intValue >= INT32_MIN && member->intValue <= INT32_MAX)
            out = static_cast<int32_t>(member->intValue);
        else
            m_complete = false;
    }

    // The limit is inclusive, and the text stays UTF-8 where Text decodes it.
    void Bytes(const JsonNode* node, const char* key, size_t maxBytes, std::string& out)
    {
        const JsonNode* member = JsonGet(node, key);
        out.clear();
        if (member->type == JsonString && strlen(member->textValue) <= maxBytes)
            out = member->textValue;
        else
            m_complete = false;
    }

    // maxBytes counts the UTF-8 bytes of the member; a null is an empty text when allowed.
    bool Text(const JsonNode* node, const char* key, size_t maxBytes, std::wstring& out, bool nullAllowed = false)
    {
        // One more than maxBytes, because GetJsonText wants the length to be below its count: a
        // limit of 31 is passed as 32.
        if (GetJsonText(node, key, out, maxBytes + 1, nullAllowed))
            return true;
        m_complete = false;
        return false;
    }

    // The elements' texts (a non-string element gives an empty text); false when the
    // member is missing or no array.
    bool Texts(const JsonNode* node, const char* key, std::vector<NamedEntry>& out)
    {
        const JsonNode* member = JsonGet(node, key);
        out.clear();
        if (member->type != JsonArray) {
            m_complete = false;
            return false;
        }
        for (int32_t index = 0; index < member->length; ++index) {
            NamedEntry entry;
            GetJsonArrayText(member, index, entry.text);
            out.push_back(std::move(entry));
        }
        return true;
    }

private:
    bool& m_complete;
};

void ReadApp(const JsonNode* node, MemberReader& reader, bool& complete, AppEntry& app)
{
    reader.Text(node, "name", 31, app.name);
    reader.Text(node, "configUrl", 1023, app.configUrl, true);
    const JsonNode* enabled = JsonGet(node, "enabled");
    app.enabled = enabled->type == JsonBool && enabled->intValue != 0;
    if (enabled->type != JsonBool)
        complete = false;
    // The flag covers the whole document, so an earlier failure anywhere, such as a missing
    // clientVer, also skips the lists of this app and of those after it. The app is still added,
    // with empty lists.
    if (!complete)
        return;
    if (reader.Texts(node, "runnables", app.runnables)) {
        // A runnable whose identifier cannot be made is left out; libuuid always makes one.
        for (NamedEntry& runnable : app.runnables)
            uuid_generate(runnable.guid.data());
    }
    if (reader.Texts(node, "downloadables", app.downloadables)) {
        // Sorted so that the same downloadables in another order compare equal. Runnables keep the
        // document's order, so reordering them counts as a change.
        std::sort(app.downloadables.begin(), app.downloadables.end(),
                  [](const NamedEntry& a, const NamedEntry& b) { return a.text < b.text; });
    }
}

void ReadApps(const JsonNode* root, MemberReader& reader, DeploymentInfo& info)
{
    const JsonNode* apps = JsonGet(root, "apps");
    if (apps->type != JsonArray) {
        // A missing list of apps marks the record incomplete, while an empty array is valid and
        // gives no apps.
        info.complete = false;
        return;
    }
    for (const JsonNode* element = apps->child; element; element = element->next) {
        AppEntry app;
        ReadApp(element, reader, info.complete, app);
        info.apps.push_back(std::move(app));
    }
    // By code points, so the same apps in another order compare equal.
    std::stable_sort(info.apps.begin(), info.apps.end(),
                     [](const AppEntry& a, const AppEntry& b) { return a.name < b.name; });
}

// The identifiers are left out on purpose: uuid_generate makes new ones at each read, so comparing
// them would make every fetch look like a change. Lists of different length are unequal.
bool SameTexts(const std::vector<NamedEntry>& a, const std::vector<NamedEntry>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const NamedEntry& x, const NamedEntry& y) { return x.text == y.text; });
}

// A version's next dot-separated part, and whether it is a plain number.
std::wstring NextPart(const std::wstring& text, size_t& at)
{
    if (at > text.size())
        return {};
    const size_t dot = text.find(L'.', at);
    const std::wstring part = text.substr(at, dot == std::wstring::npos ? std::wstring::npos : dot - at);
    // One past the size marks the text as used up, while a position equal to the size still gives
    // a last empty part, as after "1.". For "1.20" the position goes 0, 2, 5.
    at = dot == std::wstring::npos ? text.size() + 1 : dot + 1;
    return part;
}

bool IsNumber(const std::wstring& part)
{
    // Nine digits at most keep std::stol from overflowing even a 32-bit long; a longer part is
    // treated as text.
    return !part.empty() && part.size() <= 9 &&
           std::all_of(part.begin(), part.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

} // namespace

// Text that is not JSON gives false and leaves both outputs untouched. Otherwise the result is
// true even when members are missing; info.complete tells the difference.
bool ParseDeploymentDocument(char* text, DeploymentInfo& info, std::wstring& networkText)
{
    const JsonNode* root = JsonParse(text);
    if (!root)
        return false;
    DeploymentInfo read;
    read.complete = true;
    MemberReader reader(read.complete);
    reader.Integer(root, "clientVer", read.clientVer);
    reader.Integer(root, "vwsVer", read.vwsVer);
    reader.Bytes(root, "baseUrl", 255, read.baseUrl);
    reader.Bytes(root, "hostName", 63, read.hostName);
    // Text would clear the shared flag when lattixVer is missing or too long, so its value is
    // saved here and put back after the read.
    bool complete = read.complete;
    if (!reader.Text(root, "lattixVer", 31, networkText))
        networkText.clear();
    read.complete = complete; // the network text is kept apart from the record
    reader.Text(root, "minMinerVer", 15, read.minMinerVer);
    reader.Integer(root, "checkUpdateInterval", read.checkUpdateInterval);
    reader.Bytes(root, "osType", 31, read.osType);
    ReadApps(root, reader, read);
    JsonFree(root);
    // The fields hold copies of the texts, so they stay valid after the tree is freed.
    info = std::move(read);
    return true;
}

bool DeploymentChanged(const DeploymentInfo& current, const DeploymentInfo& fetched)
{
    // Apps are compared position by position, which works because ReadApps sorted both lists by
    // name.
    if (current.apps.size() != fetched.apps.size())
        return true;
    for (size_t i = 0; i < current.apps.size(); ++i) {
        const AppEntry& a = current.apps[i];
        const AppEntry& b = fetched.apps[i];
        if (a.name != b.name || a.enabled != b.enabled || a.configUrl != b.configUrl ||
            !SameTexts(a.runnables, b.runnables) || !SameTexts(a.downloadables, b.downloadables))
            return true;
    }
    return false;
}

bool RestartNeeded(const DeploymentInfo& current, const DeploymentInfo& fetched)
{
    if (DeploymentChanged(current, fetched))
        return true;
    // A member that could not be read is 0 or empty and would look like a change, so the plain
    // fields count only when both records are complete. A difference in the apps counts either
    // way, and a new checkUpdateInterval alone needs no restart.
    return current.complete && fetched.complete &&
           (current.clientVer != fetched.clientVer || current.vwsVer != fetched.vwsVer ||
            current.hostName != fetched.hostName || current.baseUrl != fetched.baseUrl ||
            current.osType != fetched.osType || current.minMinerVer != fetched.minMinerVer);
}

// Compares part by part as numbers, so "1.9" is below "1.10". A missing part counts as 0, which
// makes "1.2" and "1.2.0" equal, and an empty minimum is never above any version.
bool VersionBelow(const std::wstring& own, const std::wstring& minimum)
{
    size_t ownAt = 0, minimumAt = 0;
    // The bound includes the size because an empty last part sits there; the loop ends once both
    // positions are past it.
    while (ownAt <= own.size() || minimumAt <= minimum.size()) {
        const std::wstring a = NextPart(own, ownAt);
        const std::wstring b = NextPart(minimum, minimumAt);
        // One numeric side is enough for a comparison by number, with the other side taken as 0
        // unless it is a number too. Two parts that are both text compare by character order.
        if (IsNumber(a) || IsNumber(b)) {
            const long x = IsNumber(a) ? std::stol(a) : 0;
            const long y = IsNumber(b) ? std::stol(b) : 0;
            if (x != y)
                return x < y;
        } else if (a != b) {
            return a < b;
        }
    }
    return false;
}

} // namespace bootwarden
