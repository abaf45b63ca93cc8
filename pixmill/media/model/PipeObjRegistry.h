// Every live pipe object of the process, so that an object named by text (a script's
// "source" parameter) is only ever found among objects that exist, never made from a number.
#pragma once

#include <cstdint>

class PipeObj;

namespace PipeObjRegistry {

void add(PipeObj* object);
void remove(PipeObj* object);
// The live object at that address, or null.
PipeObj* find(uint64_t address);

} // namespace PipeObjRegistry
