// Small pieces the image-operation commands share.
#pragma once

#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/SelectionList.h"
#include "sdk/OxSDK_PipeContext.h"

#include <cwctype>
#include <limits>

// The selection table, then the command's own (a later row replaces an earlier one).
inline int DeclareWithSelection(PipeContext* context, const ParamTableEntry* table)
{
    int result = DeclareSelectionParams(context->params);
    return result != 0 ? result : DeclareParameters(context->params, table);
}

// A float parameter read as what its text says: script numbers arrive as text, and the
// plain reading turns "NaN" and "Infinity" into 0, which would draw or store a wrong value
// instead of refusing it.
inline double ReadFloatParam(const ParamSet& params, const wchar_t* name)
{
    const wchar_t* p = params.getText(name);
    while (p && std::iswspace(static_cast<wint_t>(*p)))
        ++p;
    if (p && *p) {
        const bool negative = *p == L'-';
        if (*p == L'-' || *p == L'+')
            ++p;
        auto startsWith = [p](const wchar_t* word) {
            for (size_t i = 0; word[i]; ++i)
                if (std::towlower(static_cast<wint_t>(p[i])) != static_cast<wint_t>(word[i]))
                    return false;
            return true;
        };
        if (startsWith(L"nan"))
            return std::numeric_limits<double>::quiet_NaN();
        if (startsWith(L"inf"))
            return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    return params.getFloat(name);
}
