// The program's switch table and the parsing of one switch value.
#pragma once

#include <cstdint>
#include <cstdio>

enum SwitchType : uint32_t {
    kSwitchFlag = 0,
    kSwitchInteger = 1,
    kSwitchDouble = 2,
    kSwitchText = 3,
};

struct SwitchEntry {
    char letter;
    uint32_t type;
    bool flag = false;
    long integer = 0;
    double number = 0.0;
    const char* text = nullptr;
};

// Takes text as the entry's value: a flag is set by text beginning with '1' or 'Y', an
// integer (base 10) or double must use the whole text (else a message on errors), a
// text is kept as the pointer. False when the text was refused.
bool ParseSwitchValue(SwitchEntry& entry, const char* text, FILE* errors);

// A worker priority list as -T takes it: "none", or numbers (priority classes) and "[n]"
// marks joined by commas, with an optional leading "+". False for anything else, which the
// engine would otherwise pass over item by item and start one worker.
bool IsPriorityList(const char* text);
