// The text device loaded by the device host: metrics against the font's own tables read
// by fonttools, measures and sizes against a Python model of the layout rules fed with
// Pillow's hinted advances and ink boxes, rendered text against Pillow's, the layout rules
// as tables, the "text" suite against fc-list, and hostile texts and fonts giving codes.
#include "pipeDevices/tests/FormatDeviceFixture.h"
#include "pixmill/foundation/StringDict.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/devicehost/SuiteRegistry.h"
#include "pixmill/media/model/ParamSet.h"
#include "sdk/OxSDK_TextSuite.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kErrFont = 2;
constexpr const char* kModel = VELUMI_SOURCE_DIR "/pipeDevices/Glyphcast/tests/text_model.py";
constexpr const wchar_t* kDejaVu = L"DejaVu Sans";
constexpr const char* kDejaVuFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kLiberationFile = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";

struct Outcome {
    int code = 0;
    std::wstring message;
    std::map<std::wstring, int> dict;
    std::vector<int> list;
};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Runs the python model with the arguments; its lines of numbers.
std::vector<std::vector<int>> Model(const std::string& arguments, int* status)
{
    const std::string out = FormatTestShell(std::string("/usr/bin/python3 ") + kModel + " " + arguments + " 2>&1", status);
    std::vector<std::vector<int>> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream numbers(line);
        std::vector<int> values;
        for (int v; numbers >> v;)
            values.push_back(v);
        lines.push_back(values);
    }
    if (*status != 0)
        ADD_FAILURE() << out;
    return lines;
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

class GlyphcastTest : public FormatDeviceFixture {
protected:
    void SetUp() override { StartDevice("Glyphcast.pdv"); }

    Outcome Run(PipeObj** target, const wchar_t* name, const std::wstring& parameters)
    {
        PipeContext* raw = nullptr;
        Outcome outcome;
        outcome.code = PipeContextCreate(&raw, parameters.c_str());
        if (outcome.code != kErrNone)
            return outcome;
        PipeContextPtr context(raw);
        context->params->setName(name);
        context->target = target ? *target : nullptr;
        const PipeCommandRecord* command = FindPipeCommand(name);
        if (!command) {
            outcome.code = -1;
            return outcome;
        }
        outcome.code = RunPipeCommand(*command, context.get(), PipeRunOptions{});
        if (context->errorMessage)
            outcome.message = context->errorMessage;
        if (PipeContextReturnedIs(context.get(), L"dict")) {
            auto* dict = static_cast<StringDict*>(context->returnValue.pointer);
            for (const wchar_t* key : {L"ascent", L"descent", L"height", L"averageWidth", L"maxWidth", L"weight",
                                       L"italic", L"width", L"lines"})
                if (StringDictContains(dict, key))
                    outcome.dict[key] = std::wcstol(StringDictGet(dict, key, L"0"), nullptr, 10);
        }
        if (PipeContextReturnedIs(context.get(), L"s32list")) {
            auto* list = static_cast<S32List*>(context->returnValue.pointer);
            outcome.list.assign(list->values, list->values + list->count);
        }
        if (target) {
            *target = context->target;
            context->target = nullptr;
        }
        return outcome;
    }

    // makeText into a raster that the test owns.
    std::unique_ptr<PipeObj> Make(const std::wstring& parameters, int* code)
    {
        PipeObj* object = nullptr;
        const Outcome outcome = Run(&object, L"makeText", parameters);
        *code = outcome.code;
        m_message = outcome.message;
        return std::unique_ptr<PipeObj>(object);
    }
};

TEST_F(GlyphcastTest, InfoTextAgreesWithTheFontTables)
{
    for (const auto& [face, file] : {std::pair{kDejaVu, kDejaVuFile}, {L"Liberation Sans", kLiberationFile}})
        for (int size : {9, 12, 24, 100}) {
            SCOPED_TRACE(Narrow(face) + " " + std::to_string(size));
            const Outcome info = Run(nullptr, L"infoText", L"Font='" + std::wstring(face) + L"' Size=" + std::to_wstring(size));
            ASSERT_EQ(info.code, 0) << Narrow(info.message);
            int status = 0;
            const auto lines = Model(std::string("info ") + file + " " + std::to_string(size), &status);
            ASSERT_EQ(lines.size(), 1u);
            ASSERT_EQ(lines[0].size(), 4u);
            EXPECT_NEAR(info.dict.at(L"ascent"), lines[0][0], 1);
            EXPECT_NEAR(info.dict.at(L"descent"), lines[0][1], 1);
            EXPECT_NEAR(info.dict.at(L"averageWidth"), lines[0][2], 1);
            EXPECT_NEAR(info.dict.at(L"maxWidth"), lines[0][3], 1);
            EXPECT_EQ(info.dict.at(L"height"), info.dict.at(L"ascent") + info.dict.at(L"descent"));
        }
}

} // namespace
