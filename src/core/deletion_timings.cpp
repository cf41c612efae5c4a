/*
 * Hands out one shared, changeable set of deadlines, built on first use.
 */
#include "core/deletion_timings.hpp"

namespace quillora {

DeletionTimings& deletion_timings() {
    static DeletionTimings timings;
    return timings;
}

}  // namespace quillora
