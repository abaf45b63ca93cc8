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

// Why text is no worker priority list as -T takes it ("none", or priority classes 0 to 7
// and "[n]" marks joined by commas, with an optional leading "+"); null when it is one. The
// engine would pass over a malformed item and clamp a class outside 0 to 7, so a typo on
// the command line would start another pool than the one asked for.
const char* PriorityListFault(const char* text);

// Why text names no properties folder -p can use (no such folder, or no folder); null when
// it names one, or is "default" (any case: the installation's). The engine would start on
// its built-in defaults without a word, with every device missing.
const char* PropertiesFolderFault(const char* text);
