// Small pieces the image-operation commands share.
#pragma once

#include "pixmill/media/model/ParamTable.h"
#include "pixmill/media/model/PipeObj.h"
#include "pixmill/media/model/SelectionList.h"
#include "sdk/OxSDK_PipeContext.h"

// The selection table, then the command's own (a later row replaces an earlier one).
inline int DeclareWithSelection(PipeContext* context, const ParamTableEntry* table)
{
    int result = DeclareSelectionParams(context->params);
    return result != 0 ? result : DeclareParameters(context->params, table);
}
