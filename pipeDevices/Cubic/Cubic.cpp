// The Cubic device: adds the script class Cubic to every script run, an interpolating
// cubic spline through n points.
//
//   var s = new Cubic(n, xs, ys);  // n points, the abscissas strictly increasing
//   s.getValue(t)                  // the spline at t; outside the knots the end chords
#include "pipeDevices/Cubic/Spline.h"
#include "sdk/glue/OxSDK_Glue.h"
#include "sdk/glue/ScriptGlue.h"

#include <memory>
#include <new>
#include <vector>

namespace {

using oxsdk::ScriptFailure;
using oxsdk::ScriptFunctionEdge;
using oxsdk::ScriptHost;

using Objects = oxsdk::ScriptObjects<cubic::Spline>;

// More points than any tone curve needs; beyond it an object claiming a huge length would
// have the constructor read and allocate for minutes.
constexpr int kMostPoints = 1 << 24;

void SplineFinalize(jseContext cx, jseVariable object) { Objects::Release(cx, object); }

const jseObjectCallbacks kCallbacks = {nullptr, nullptr, nullptr, nullptr, SplineFinalize, nullptr, {nullptr, nullptr}};

// The argument as a number; a non-number is converted the script's way first.
double NumberArgument(jseContext cx, jseVariable var)
{
    const ScriptHostTable* host = ScriptHost(cx);
    if (host->jseGetType(cx, var) == jseTypeNumber)
        return host->jseGetNumber(cx, var);
    jseVariable converted = host->jseCreateConvertedVariable(cx, var, jseToNumber);
    const double value = converted ? host->jseGetNumber(cx, converted) : 0.0 / 0.0;
    if (converted)
        host->jseDestroyVariable(cx, converted);
    return value;
}

// The length of an array-like object; a text's characters are no points.
size_t ArrayLength(jseContext cx, jseVariable var)
{
    const ScriptHostTable* host = ScriptHost(cx);
    return host->jseGetType(cx, var) == jseTypeObject ? host->jseGetArrayLength(cx, var) : 0;
}

// The first n elements of an array, as numbers.
std::vector<double> Elements(jseContext cx, jseVariable array, int n)
{
    const ScriptHostTable* host = ScriptHost(cx);
    std::vector<double> values(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        jseVariable element = host->jseIndexMemberEx(cx, array, i, jseTypeUndefined, jseDontCreateMember);
        values[static_cast<size_t>(i)] = element ? host->jseGetNumber(cx, element) : 0.0 / 0.0;
        if (element)
            host->jseDestroyVariable(cx, element);
    }
    return values;
}

jseVariable Construct(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        const ScriptHostTable* host = ScriptHost(cx);
        const int n = oxsdk::ExtGetNumber(cx, argv[0]);
        // Fewer than two points, or more than an array holds, would read past the arrays.
        const size_t xsLength = ArrayLength(cx, argv[1]);
        const size_t ysLength = ArrayLength(cx, argv[2]);
        if (n < 2 || static_cast<size_t>(n) > xsLength || static_cast<size_t>(n) > ysLength)
            throw ScriptFailure(L"Cubic: %d points need two or more, and arrays holding that many (%zu and %zu)", n,
                                xsLength, ysLength);
        if (n > kMostPoints)
            throw ScriptFailure(L"Cubic: %d points are more than the %d a spline takes", n, kMostPoints);
        try {
            const std::vector<double> xs = Elements(cx, argv[1], n);
            const std::vector<double> ys = Elements(cx, argv[2], n);
            auto spline = std::make_unique<cubic::Spline>();
            cubic::BuildSpline(*spline, n, xs.data(), ys.data());
            if (!Objects::Attach(cx, host->jseGetCurrentThisVariable(cx), std::move(spline), &kCallbacks))
                throw ScriptFailure(L"Cubic: the spline could not be attached to its object");
        } catch (const std::bad_alloc&) {
            throw ScriptFailure(L"Cubic: not enough memory for %d points", n);
        }
        return nullptr;
    });
}

jseVariable GetValue(jseContext cx, unsigned, jseVariable* argv)
{
    return ScriptFunctionEdge(cx, [&]() -> jseVariable {
        // Called on an object that is no Cubic: no value, as the other script classes do.
        const cubic::Spline* spline = Objects::OfThis(cx);
        if (!spline)
            return nullptr;
        const ScriptHostTable* host = ScriptHost(cx);
        oxsdk::ScriptVarHolder result(cx, host->jseCreateVariable(cx, jseTypeNumber));
        host->jsePutNumber(cx, result.get(), cubic::SplineValue(*spline, NumberArgument(cx, argv[0])));
        return result.take();
    });
}

// clang-format off
const jseFunctionDescription kCubicTable[] = {
    {L"Cubic",    {Construct}, 3, 3, 7, jseFuncClass},
    {L"getValue", {GetValue},  1, 1, 7, jseFuncMethod},
    {nullptr,     {nullptr},   0, 0, 0, 0},
};
// clang-format on

int AddCubicLibrary(jseContext link, ScriptContext* hostData)
{
    const ScriptHostTable* host = ScriptHost(link);
    if (host)
        host->jseAddLibrary(link, nullptr, kCubicTable, hostData, nullptr, nullptr);
    return 0;
}

const ScriptLibraryDescriptor kCubicLibrary = {sizeof(ScriptLibraryDescriptor), 1, 0, L"Cubic", AddCubicLibrary};

// Only the script runner has script runs to add the class to.
void RegisterCubic() { oxsdk::AddDeviceScriptLibrary(&kCubicLibrary); }

const oxsdk::DeviceDefinition kCubicDevice = [] {
    oxsdk::DeviceDefinition device{L"1.0", L"Cubic spline script class", L""};
    device.loadActive = RegisterCubic;
    return device;
}();

} // namespace

OXSDK_DEVICE_ENTRYPOINT(kCubicDevice)
