/*
 * Keeps a table of pixel filters and runs them as pipe commands. Registration puts a filter into a
 * free slot and passes the slot's index on as the command's sub-index; FilterDeclare and
 * FilterExecute use that number to get back to the slot. Execution walks the matching objects of
 * the command's target, calls the procedure on each through one separate working context, and puts
 * a differing result in the object's place. Error and return value move to the command's context
 * once the walk ends.
 */
#include "pixmill/media/commands/FilterRegistry.h"

#include "pixmill/media/commands/PipeCommandRegistry.h"
#include "pixmill/media/commands/PipeContext.h"
#include "pixmill/media/model/ParamSet.h"
#include "pixmill/media/model/PipeIter.h"
#include "pixmill/media/model/PipeObj.h"

#include <memory>
#include <utility>

namespace {

struct FilterSlot {
    uint16_t objectKind = 0;
    uint16_t filterFlags = 0;
    FilterProc procedure = nullptr; // null: the slot is free
    FilterDeclareProc declare = nullptr;
};

// How FilterExecute prepares the destination (the filter flags' destination bits).
enum : uint16_t {
    // Other flag bits are masked off: flags 0x7 give 3 (created), flags 0x4 give 0 (clone).
    kDestinationBits = 0x3,
    kDestinationClone = 0,   // a copy of the object without pixels
    kDestinationCreated = 3, // the procedure makes it; 1 and 2 work in place
};

std::unique_ptr<FilterSlot[]>& Slots()
{
    static std::unique_ptr<FilterSlot[]> slots;
    return slots;
}

FilterSlot* SlotAt(uint16_t subIndex)
{
    auto& slots = Slots();
    // Null before the first registration, after FreeFilterRegistry and for an index out of range:
    // 511 is the last valid one, 512 gives null.
    return slots && subIndex < kFilterSlotCount ? &slots[subIndex] : nullptr;
}

// The working context's words: the destination in the first reserved word, the mask
// the iterator found in the second.
PipeObj* Destination(const PipeContext* context) { return reinterpret_cast<PipeObj*>(context->reserved1); }
void SetDestination(PipeContext* context, PipeObj* object) { context->reserved1 = reinterpret_cast<uint64_t>(object); }

// Moves what the filter left (error and return value) into the command's context.
void MoveOutcome(PipeContext* working, PipeContext* command)
{
    PipeContextClearReturn(command);
    command->errorCode = working->errorCode;
    // The swap hands the command's former message to the working context, so neither pointer is
    // lost or held twice.
    std::swap(command->errorMessage, working->errorMessage);
    command->returnType = std::exchange(working->returnType, nullptr);
    command->returnValue = working->returnValue;
    working->returnValue = {};
}

} // namespace

int RegisterFilterProc(uint32_t commandFlags, uint16_t version, const wchar_t* name, FilterProc procedure,
                       FilterDeclareProc declare, uint16_t objectKind, uint16_t filterFlags, bool add)
{
    auto& slots = Slots();
    if (!slots)
        slots = std::make_unique<FilterSlot[]>(kFilterSlotCount);
    if (!add) {
        for (size_t index = 0; index < kFilterSlotCount; ++index) {
            FilterSlot& slot = slots[index];
            // Free slots hold a null procedure too, so a null argument must match nothing.
            if (!procedure || slot.procedure != procedure)
                continue;
            RegisterPipeCommand(commandFlags, version, static_cast<uint16_t>(index), name, FilterExecute, FilterDeclare,
                                false);
            // Clearing the procedure is what frees the slot; the kind and flags may stay, since
            // registration overwrites the whole slot.
            slot.procedure = nullptr;
            slot.declare = nullptr;
            return kErrNone;
        }
        return kErrNone;
    }
    // A slot without procedure counts as free, so such a filter could never be found again.
    if (!name || !procedure)
        return kErrParameterBad;
    // The lowest free slot wins: with 0 to 2 taken and 1 freed, the next filter gets 1.
    for (size_t index = 0; index < kFilterSlotCount; ++index) {
        FilterSlot& slot = slots[index];
        if (slot.procedure)
            continue;
        RegisterPipeCommand(commandFlags, version, static_cast<uint16_t>(index), name, FilterExecute, FilterDeclare,
                            true);
        slot = FilterSlot{objectKind, filterFlags, procedure, declare};
        return kErrNone;
    }
    return kErrInsufficientMemory;
}

int FilterDeclare(uint16_t subIndex, PipeContext* context)
{
    FilterSlot* slot = SlotAt(subIndex);
    return slot && slot->declare ? slot->declare(context) : kErrNone;
}

int FilterExecute(uint16_t subIndex, PipeContext* context)
{
    FilterSlot* slot = SlotAt(subIndex);
    if (!slot || !slot->procedure || !context)
        return kErrCommandNotFound;
    PipeContext* made = nullptr;
    if (int result = PipeContextCreate(&made, nullptr))
        return result;
    PipeContextPtr working(made);
    // The procedure works on this copy, while the iterator below reads the command's own
    // parameters.
    if (int result = ParamSetCopy(&working->params, context->params))
        return result;

    PipeIter iterator(context->target, &context->target, context->params, 0, slot->objectKind);
    int result = kErrNone;
    uint16_t preparation = slot->filterFlags & kDestinationBits;
    for (;;) {
        PipeObj* object = nullptr;
        PipeObj* mask = nullptr;
        if (iterator.next(&object, &mask, nullptr) != kErrNone || !object)
            break;
        working->target = object;
        working->reserved2 = reinterpret_cast<uint64_t>(mask);
        std::unique_ptr<PipeObj> clone;
        if (preparation == kDestinationClone) {
            clone.reset(object->clone(1));
            if (!clone) {
                result = kErrInsufficientMemory;
                break;
            }
        }
        // From here the context's plain word holds the clone, so every path after the call must
        // hand it over or delete it.
        SetDestination(working.get(), preparation == kDestinationClone     ? clone.release()
                                      : preparation == kDestinationCreated ? nullptr
                                                                           : object);
        result = slot->procedure(working.get());
        PipeObj* destination = Destination(working.get());
        // Cleared so that the working context keeps no pointer to an object that is deleted or
        // handed over below.
        SetDestination(working.get(), nullptr);
        if (result != kErrNone) {
            // A destination the filter made and did not hand over goes with the failure.
            if (destination != object)
                delete destination;
            break;
        }
        // An in-place filter leaves the object itself here, and a null destination leaves the
        // target as it is.
        if (destination && destination != object)
            iterator.replace(&destination);
    }
    // Reached after success and failure alike. A failure on the third object leaves the first two
    // already replaced.
    MoveOutcome(working.get(), context);
    return result;
}

// Afterwards FilterExecute answers kErrCommandNotFound and FilterDeclare kErrNone, as SlotAt finds
// no table.
void FreeFilterRegistry() { Slots().reset(); }
