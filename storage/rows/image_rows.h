// The stored forms of Image (table images), ImageBuild (image_builds) and VM (vms). Image and
// build ids are kept as text without parsing; a VM's image and run ids must parse when present.
#pragma once

#include "kit/image/image.h"
#include "kit/image/image_build.h"
#include "kit/image/vm.h"
#include "storage/db/connection.h"

namespace nimbar::storage {

Image readImage(const Row& row);
void writeImage(const Image& image, Columns& columns);
inline constexpr RecordMapping<Image> imageRows{"images", &readImage, &writeImage};

ImageBuild readImageBuild(const Row& row);
void writeImageBuild(const ImageBuild& build, Columns& columns);
inline constexpr RecordMapping<ImageBuild> imageBuildRows{"image_builds", &readImageBuild, &writeImageBuild};

// A VM without a profile (or with the JSON null) is stored as the text "null", never NULL.
VM readVM(const Row& row);
void writeVM(const VM& vm, Columns& columns);
inline constexpr RecordMapping<VM> vmRows{"vms", &readVM, &writeVM};

}  // namespace nimbar::storage
