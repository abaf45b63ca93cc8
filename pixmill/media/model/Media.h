// A layered image: a canvas size and an ordered stack of Raster layers (index 0 first),
// each placed by its own origin. The Media owns its layers.
#pragma once

#include "pixmill/media/model/PipeObj.h"
#include "sdk/OxSDK_Errors.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Media : public PipeObj {
public:
    static constexpr size_t kGrowth = 256; // the layer array grows by this many entries

    Media(int32_t canvasWidth, int32_t canvasHeight);
    // Deep copy: every layer cloned (flags 0); a failure leaves as Util::PipeException.
    Media(const Media& other);
    ~Media() override;

    PipeObj* clone(int flags) const override;
    void dump(std::wstring& text, unsigned dumpFlags, int indent) const override;
    // Path "head.rest": head a name, a wildcard pattern, a layer number counted from 1,
    // or a range of digits, "-" and ","; rest is looked up in the hit. Null when none.
    // Throws CuPRegex::exception for a pattern that does not compile.
    PipeObj* findDescendant(const wchar_t* path) override;
    PipeObj* getChild(int index) override;
    int getChildCount() override;
    // 43 unless the replacement is a Raster, 16 when old is not a layer; old is not deleted.
    int replaceChild(PipeObj* old, PipeObj* replacement) override;
    // 16 when not a layer; the layer is given back to the caller, not deleted.
    int removeChild(PipeObj* child) override;

    int layerCount() const { return static_cast<int>(layers_.size()); }
    int layerCapacity() const { return static_cast<int>(layers_.capacity()); }
    PipeObj* layer(int index) const;
    // -1 when the object is not a layer of this Media.
    int indexOf(const PipeObj* object) const;
    // Takes a Raster as the new top layer: 0, 43 when it is not a Raster.
    int appendLayer(PipeObj* raster);
    // Makes sure the next append needs no allocation (the array grows by kGrowth).
    void reserveLayers();

    uint64_t reservedC = 0;

private:
    PipeObj* layerAtName(const std::string& head);
    PipeObj* layerAtNumber(const std::string& head);

    std::vector<std::unique_ptr<PipeObj>> layers_;
};

// *out (deleted first) receives an empty Media of that canvas: 0, or the failure's code.
ErrorCode MediaCreate(Media** out, int width, int height);

// Adds a Raster layer to the Media *media holds, or wraps the held object (a Raster, or
// nothing) and the layer in a new Media that replaces it in *media. 43 when the layer or
// the held object is not a Raster; 13 when the layer already belongs to a container or
// is the held object. On failure nothing changes and the layer stays the caller's.
ErrorCode MediaAddLayer(PipeObj** media, PipeObj* layer);

// The index of a child by type (0 any) and name (null any, else without regard to case,
// else a number from 0); for a non-Media of that exact type 0 or -1. -1 when none.
int PipeObjFindChild(PipeObj* object, int type, const wchar_t* name);

// The raster type merged layers should take: the only type, or the working type of the
// one colour family; -1 when there is no Raster or when families are mixed (the message
// then says so).
int MediaCheckColorModels(PipeObj* object, std::wstring* message);
