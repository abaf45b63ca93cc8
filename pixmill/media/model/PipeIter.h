// Depth-first walk over a pipe-object tree that hands out, one at a time, the objects of
// a wanted type that a selection text picks. The object handed out carries flag 0x8000
// until the next step or the end; a "Selection" attachment on it or an ancestor is its
// mask; replace() puts a new object in its place.
#pragma once

#include "pixmill/media/model/PipeObj.h"
#include "sdk/OxSDK_Errors.h"
#include "sdk/OxSDK_PipeIter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ParamSet;

class PipeIter {
public:
    // The selection of one depth: the picked child indexes (none = every child) and how
    // far the walk has got among them.
    struct DepthState {
        int32_t position = 0;
        int32_t childCount = 0; // children when the depth was first visited
        bool everyChild = true;
        std::vector<int32_t> picked;
    };

    PipeIter(PipeObj* root, PipeObj** owner, const ParamSet* params, int flags, int type);
    PipeIter(const PipeIter&) = delete;
    PipeIter& operator=(const PipeIter&) = delete;
    // Clears the mark of the current object; the selection lists go with the record.
    ~PipeIter();

    // The next object (null at the end) and its mask (either out may be null); 0.
    int next(PipeObj** objectOut, PipeObj** maskOut, void** reservedOut);
    // Takes ownership of *replacement (the pointer is nulled in every case) and puts it
    // in the current object's place, deleting the current object: 0 or the parent's code.
    int replace(PipeObj** replacement);
    // Ends the current pass and starts again at the first level.
    void reset();
    // Resets, then iterates below the current object with the levels not used yet.
    int restart(int flags, int type);
    // When the current object is a Track: the frames the next unused level picks (all of
    // them when none is left or it is empty); else 0.
    int frameCount();

    // The level that picks among the children of objects at depth (empty: every child).
    const std::wstring& levelAt(int depth) const;
    // Index of the first level not used by the current object's own selection.
    size_t nextLevelIndex() const;

    PipeObj* root = nullptr;
    PipeObj** owner = nullptr; // where the caller keeps the root; may be null
    PipeObj* current = nullptr;
    void* reserved = nullptr; // always handed back as null
    PipeObj* mask = nullptr;
    uint16_t wantedType = kPipeObjAny;
    uint32_t levelIndex = 0; // first level this iterator uses
    uint8_t includeRoot = 0;
    uint8_t reverse = 0;
    uint8_t first = 1;
    uint8_t done = 0;
    std::vector<DepthState> depths; // per depth below the root
    std::vector<std::wstring> levels;
    const ParamSet* parameters = nullptr;

private:
    void setFlags(int flags, int type);
    bool wanted(const PipeObj* object) const;
    void take(PipeObj* object);
};

// out receives a new iterator over root (its previous content is ended first): 0, or
// 21 when root is null. The selection text is read from params (may be null).
ErrorCode PipeIterCreate(PipeIter** out, PipeObj* root, ParamSet* params, int flags, int type);
// A new iterator over the outer one's current object that takes over the outer's levels
// not used yet: 0, or 21 when the outer has no current object.
ErrorCode PipeIterCreateSub(PipeIter** out, const PipeIter* outer, int flags, int type);
// Ends the iteration (the root's endIteration, the current object's mark cleared) and
// frees the record; null ignored.
void PipeIterEnd(PipeIter* iter);

struct PipeIterEnder {
    void operator()(PipeIter* iter) const { PipeIterEnd(iter); }
};
using PipeIterPtr = std::unique_ptr<PipeIter, PipeIterEnder>;

// The iteration machinery behind PipeObj slots 3, 4 and 9; the base slots call these,
// so the walk is the same for every class.
PipeObj* PipeIterSelectNext(PipeObj* object, PipeIter* iter, PipeObj** maskOut, int depth);
void PipeIterClearSelection(PipeIter* iter);
int PipeIterCountSelected(PipeObj* object, const wchar_t* level);

// The first item of the "Selection" attachment of the object or its nearest ancestor
// that has one; null when none.
PipeObj* PipeObjSelectionMask(PipeObj* object);
