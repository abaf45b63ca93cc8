// Selection lists: the text by which a command picks children of an object ("0-2",
// "1,3", "4-0-2", "Back*"), the parameters that carry it, and the two parsers that turn
// it into child indexes. Selection texts arrive from request URLs, so both parsers stay
// bounded by the child count whatever numbers the text holds.
#pragma once

#include "sdk/OxSDK_Params.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ParamSet;

// The name of child index (0 to count - 1); null reads as the empty name.
typedef const wchar_t* (*SelectionNameFunction)(int64_t index, void* context);

// Options word of ParseSelectionList: numbers in the text count from 1 (a Track's
// frames); without it they count from 0 (a Media's layers, lists of names).
enum : uint32_t {
    kSelectionCountFromOne = 0x80000000u,
};

// Every child index the list picks, in the order its items produce them, duplicates kept.
// An empty result means nothing is selected. names may be null (no child has a name).
// options may be null. Throws CuPRegex::exception for a wildcard item that is not a
// valid pattern.
std::vector<int32_t> ParseSelectionList(const std::wstring& list, int64_t count, SelectionNameFunction names,
                                        void* context, const uint32_t* options);

// Appends the indexes one item of a list picks.
void ParseSelectionItem(const std::wstring& item, std::vector<int32_t>& out, int64_t count, SelectionNameFunction names,
                        void* context, const uint32_t* options);

// The anchored regular expression of a wildcard text (UTF-8): "*" becomes ".*", a
// backslash takes the next character into the expression as it is, everything else keeps
// its regular-expression meaning. *wildcard (when given) tells whether an unescaped "*"
// was seen.
std::string WildcardRegex(std::string_view utf8, bool* wildcard = nullptr);

// The first index below count that one numeric item (n, a-b or a-b-c, counted from 0)
// picks; -1 when it picks none.
int64_t FirstSelectedIndex(int64_t count, const std::wstring& item);

// The seven synonymous selection parameters (Select, Layers, Layer, Frames, Frame, Track,
// Tracks), text, optional; ended by a row of type 0.
const ParamTableEntry* SelectionParamTable();
// Declares the selection parameters in the set: 0, or the code of DeclareParameters.
int DeclareSelectionParams(ParamSet* set);

// The selection text of a parameter set: the first non-empty of Select, Layers, Layer,
// Frames, Frame, Tracks, Track; empty when none (or no set).
std::wstring SelectionTextFromParams(const ParamSet* set);
