// Span groups: pieces of a wide line collected per pixel value and filled once, overlap-free.
#include "xserver/WideLines.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace kvlc::xserver {

namespace {

// Leaves an empty list behind, so freeing the same list again does nothing.
void FreeList(SpanList* list) {
    std::free(list->points);
    std::free(list->widths);
    list->points = nullptr;
    list->widths = nullptr;
    list->count = 0;
    list->capacity = 0;
}

// Keeps the lists array and its capacity for reuse. The bounds start inverted, so the first list
// added sets both through min and max.
void ResetGroup(SpanGroup* group) {
    group->count = 0;
    group->ymin = 32767;
    group->ymax = -32768;
}

// Grows both arrays of a list by 8 entries; false when memory runs out (the list is unchanged).
bool GrowList(SpanList* list) {
    const int32_t capacity = list->count + 8;
    auto* points = static_cast<Point16*>(std::realloc(list->points, sizeof(Point16) * size_t(capacity)));
    if (!points) return false;
    // Stored at once because realloc may already have released the old block. The capacity rises
    // after both arrays have grown, so a failure on the second one still leaves a usable list.
    list->points = points;
    auto* widths = static_cast<int32_t*>(std::realloc(list->widths, sizeof(int32_t) * size_t(capacity)));
    if (!widths) return false;
    list->widths = widths;
    list->capacity = capacity;
    return true;
}

}  // namespace

// Picks the raster functions that invert the destination for source bits of 0 (first test) or 1
// (second test), where painting a pixel twice would undo it. Xor is 6 and 6 & 3 is 2, so it needs
// groups; copy is 3 and passes neither test.
bool NeedsSpanGroups(const GCRecord* gc, int pointCount) {
    // With fewer than three points there are no joins, which leaves round caps as the reason to
    // collect pieces.
    if (pointCount < 3 && CapStyleOf(gc) != CapRound) return false;
    const int f = gc->function;
    return (f & 0xc) == 0x8 || (f & 0x3) == 0x2;
}

void InitSpanData(SpanData* data, int lineStyle) {
    data->fg = SpanGroup{0, 0, nullptr, 32767, -32768};
    data->bg = SpanGroup{0, 0, nullptr, 32767, -32768};
    (void)lineStyle;
}

// Cuts the spans of sub out of the group's lists in place. Both sides must be sorted by y: the
// quick rejection looks at first and last rows only, and the walk below advances two indexes in
// step. Index j stays put while i moves along a row, so several list spans on one row are cut by
// the same sub span.
void SubtractSpans(SpanGroup* group, const SpanList* sub) {
    if (sub->count <= 0) return;
    const int subFirst = sub->points[0].y, subLast = sub->points[sub->count - 1].y;
    for (int li = 0; li < group->count; ++li) {
        SpanList* list = &group->lists[li];
        if (list->count <= 0) continue;
        if (list->points[list->count - 1].y < subFirst || list->points[0].y > subLast) continue;
        int i = 0, j = 0;
        while (i < list->count && j < sub->count) {
            while (i < list->count && list->points[i].y < sub->points[j].y) ++i;
            if (i >= list->count) break;
            while (j < sub->count && sub->points[j].y < list->points[i].y) ++j;
            if (j >= sub->count) break;
            if (sub->points[j].y == list->points[i].y) {
                const int xmin = sub->points[j].x, xmax = xmin + sub->widths[j];
                const int sx = list->points[i].x, send = sx + list->widths[i];
                // Spans are half-open, so one that ends where the other starts does not overlap
                // it.
                if (xmin >= send || sx >= xmax) {
                    // no overlap
                } else if (xmin <= sx) {
                    if (xmax >= send) {
                        // Fully covered: the later entries close the gap.
                        std::memmove(list->points + i, list->points + i + 1,
                                     sizeof(Point16) * size_t(list->count - i - 1));
                        std::memmove(list->widths + i, list->widths + i + 1,
                                     sizeof(int32_t) * size_t(list->count - i - 1));
                        --list->count;
                        continue;  // the span that moved into place i is next
                    }
                    // The left part is covered: 10 to 20 minus 5 to 12 leaves x 12 with width 8.
                    list->points[i].x = int16_t(xmax);
                    list->widths[i] = send - xmax;
                } else if (xmax >= send) {
                    // The right part is covered: 10 to 20 minus 15 to 30 leaves x 10 with width 5.
                    list->widths[i] = xmin - sx;
                } else {
                    // The cut lies inside the span and leaves two pieces: 10 to 30 minus 15 to 20
                    // gives x 10 width 5 and x 20 width 10. That takes one more entry, so the
                    // arrays may have to grow before the tail moves up.
                    if (list->count >= list->capacity && !GrowList(list)) break;
                    std::memmove(list->points + i + 2, list->points + i + 1,
                                 sizeof(Point16) * size_t(list->count - i - 1));
                    std::memmove(list->widths + i + 2, list->widths + i + 1,
                                 sizeof(int32_t) * size_t(list->count - i - 1));
                    ++list->count;
                    list->widths[i] = xmin - sx;
                    list->points[i + 1] = Point16{int16_t(xmax), list->points[i].y};
                    list->widths[i + 1] = send - xmax;
                    ++i;  // the second half lies beyond this subtraction span
                }
            }
            ++i;
        }
    }
}

namespace {

// When foreground and background are the same pixel value, the foreground group receives
// everything.
SpanGroup* TargetGroup(GCRecord* gc, uint32_t pixel, SpanData* data) {
    return pixel == gc->foreground ? &data->fg : &data->bg;
}

}  // namespace

// Takes over the list's arrays, or frees them when the list is empty or the group cannot grow, so
// the caller must not use them afterwards. The newest piece wins: its spans are cut from the group
// of the other pixel value, which keeps the two groups from painting the same pixels.
void AppendSpans(GCRecord* gc, uint32_t pixel, SpanList* list, SpanData* data) {
    SpanGroup* target = TargetGroup(gc, pixel, data);
    SpanGroup* other = nullptr;
    if (target == &data->bg)
        other = &data->fg;
    else if (LineStyleOf(gc) == LineDoubleDash)
        other = &data->bg;
    if (list->count <= 0) {
        FreeList(list);
        return;
    }
    if (target->count == target->capacity) {
        // Capacities run 0, 16, 48, 112.
        const int32_t capacity = 2 * target->capacity + 16;
        auto* lists = static_cast<SpanList*>(std::realloc(target->lists, sizeof(SpanList) * size_t(capacity)));
        if (!lists) {
            FreeList(list);  // the group keeps its lists; this piece is dropped
            return;
        }
        target->lists = lists;
        target->capacity = capacity;
    }
    // Takes the first and last entries as the y bounds, which relies on the list being sorted by
    // y.
    const int firstY = list->points[0].y, lastY = list->points[list->count - 1].y;
    target->lists[target->count++] = *list;
    target->ymin = std::min(target->ymin, firstY);
    target->ymax = std::max(target->ymax, lastY);
    if (other && other->ymin < lastY && firstY < other->ymax) SubtractSpans(other, list);
    // The group now owns the arrays. The pointers are cleared only here because the subtraction
    // above still reads the spans through list.
    list->points = nullptr;
    list->widths = nullptr;
    list->count = 0;
}

// Widens the group's y bounds by the list's rows but discards the spans themselves, so the bounds
// may cover rows without spans.
void AppendSpanRange(GCRecord* gc, uint32_t pixel, SpanList* list, SpanData* data) {
    if (list->count > 0) {
        SpanGroup* target = TargetGroup(gc, pixel, data);
        target->ymin = std::min(target->ymin, int32_t(list->points[0].y));
        target->ymax = std::max(target->ymax, int32_t(list->points[list->count - 1].y));
    }
    FreeList(list);
}

// Quicksort for long runs, insertion sort for 8 entries or fewer. Each width moves with its point.
// Spans with equal x may end up in any order.
void SortSpansByX(Point16* points, int32_t* widths, int n) {
    while (n > 8) {
        // Median of first, middle and last as pivot, moved to the front.
        const int m = n / 2;
        auto swap = [&](int a, int b) {
            std::swap(points[a], points[b]);
            std::swap(widths[a], widths[b]);
        };
        // After these three swaps the median is at the front and the last entry is not below it.
        // The front entry also stops the downward scan from running past index 0.
        if (points[m].x > points[n - 1].x) swap(m, n - 1);
        if (points[0].x > points[n - 1].x) swap(0, n - 1);
        if (points[m].x > points[0].x) swap(m, 0);
        const int pivot = points[0].x;
        int i = 0, j = n;
        for (;;) {
            do ++i;
            while (i < n && points[i].x < pivot);
            do --j;
            while (points[j].x > pivot);
            if (i >= j) break;
            swap(i, j);
        }
        // Index j is the last entry not above the pivot, so this swap puts the pivot in its final
        // place and neither part includes it.
        swap(0, j);
        // Recurse on the upper part, loop on the lower.
        SortSpansByX(points + j + 1, widths + j + 1, n - j - 1);
        n = j;
    }
    for (int i = 1; i < n; ++i) {
        const Point16 p = points[i];
        const int32_t w = widths[i];
        int k = i - 1;
        while (k >= 0 && points[k].x > p.x) {
            points[k + 1] = points[k];
            widths[k + 1] = widths[k];
            --k;
        }
        points[k + 1] = p;
        widths[k + 1] = w;
    }
}

// Frees the spans of the lists but not the lists array, which CleanupSpanData releases.
void DisposeSpanGroup(SpanGroup* group) {
    for (int i = 0; i < group->count; ++i) FreeList(&group->lists[i]);
}

// Fills the union of the group's spans in one call, so a pixel covered by several pieces is
// painted once. Spans are sorted into one bucket per row, ordered by x, merged, and emitted row by
// row. If memory runs out, the group is dropped without drawing.
void FillUniqueSpanGroup(DrawableHeader* drawable, GCRecord* gc, SpanGroup* group) {
    if (group->count == 0) return;
    if (group->count == 1) {
        // A single list has no other piece to overlap with, so it skips the buckets.
        SpanList* list = &group->lists[0];
        if (gc->ops->fillSpanList) gc->ops->fillSpanList(drawable, gc, list->count, list->points, list->widths, true);
        FreeList(list);
        ResetGroup(group);
        return;
    }
    // Computed in 64 bits so the difference cannot overflow. Rows from 5 to 9 give 5 buckets, and
    // a span at y 7 goes into bucket 2.
    const int64_t ylength = int64_t(group->ymax) - group->ymin + 1;
    if (ylength <= 0 || ylength > 0x20000) {
        DisposeSpanGroup(group);
        return;
    }
    std::vector<SpanList> buckets;
    try {
        buckets.assign(size_t(ylength), SpanList{0, nullptr, nullptr, 0});
    } catch (...) {
        DisposeSpanGroup(group);
        return;
    }
    auto freeBuckets = [&] {
        for (SpanList& b : buckets) FreeList(&b);
    };
    int64_t total = 0;
    for (int li = 0; li < group->count; ++li) {
        SpanList* list = &group->lists[li];
        for (int i = 0; i < list->count; ++i) {
            const int64_t index = int64_t(list->points[i].y) - group->ymin;
            if (index < 0 || index >= ylength) continue;
            SpanList& b = buckets[size_t(index)];
            if (b.count == b.capacity) {
                const int32_t capacity = 2 * b.capacity + 16;
                auto* p = static_cast<Point16*>(std::realloc(b.points, sizeof(Point16) * size_t(capacity)));
                // Kept even if the widths then fail to grow, since freeBuckets has to free the
                // block that is live now.
                if (p) b.points = p;
                auto* w = p ? static_cast<int32_t*>(std::realloc(b.widths, sizeof(int32_t) * size_t(capacity)))
                            : nullptr;
                if (w) b.widths = w;
                if (!p || !w) {
                    freeBuckets();
                    DisposeSpanGroup(group);
                    return;
                }
                b.capacity = capacity;
            }
            b.points[b.count] = list->points[i];
            b.widths[b.count] = list->widths[i];
            ++b.count;
            ++total;
        }
        // Emptied as soon as it is copied, so a later failure frees only what is left.
        FreeList(list);
    }
    // The total is enough because merging can only lower the count. At least one element is
    // requested, as malloc(0) may return null and look like a failure.
    auto* points = static_cast<Point16*>(std::malloc(sizeof(Point16) * size_t(total ? total : 1)));
    auto* widths = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * size_t(total ? total : 1)));
    if (!points || !widths) {
        std::free(points);
        std::free(widths);
        freeBuckets();
        return;
    }
    int count = 0;
    for (SpanList& b : buckets) {
        if (b.count == 1) {
            points[count] = b.points[0];
            widths[count] = b.widths[0];
            ++count;
        } else if (b.count > 1) {
            SortSpansByX(b.points, b.widths, b.count);
            int x1 = b.points[0].x, x2 = x1 + b.widths[0];
            const int16_t y = b.points[0].y;
            for (int i = 1; i < b.count; ++i) {
                const int x = b.points[i].x, end = x + b.widths[i];
                // Only a real gap starts a new span; touching ones join. Spans 2 to 5, 5 to 9 and
                // 12 to 14 come out as x 2 width 7 and x 12 width 2.
                if (x > x2) {
                    points[count] = Point16{int16_t(x1), y};
                    widths[count] = x2 - x1;
                    ++count;
                    x1 = x;
                    x2 = end;
                } else if (end > x2) {
                    // A span that ends inside the current run changes nothing.
                    x2 = end;
                }
            }
            // The loop emits a run when the next one begins, so the last run is written here.
            points[count] = Point16{int16_t(x1), y};
            widths[count] = x2 - x1;
            ++count;
        }
        FreeList(&b);
    }
    // Buckets go by ascending y and runs by ascending x, so the result can be passed as sorted.
    if (gc->ops->fillSpanList) gc->ops->fillSpanList(drawable, gc, count, points, widths, true);
    std::free(points);
    std::free(widths);
    ResetGroup(group);
}

void CleanupSpanData(DrawableHeader* drawable, GCRecord* gc, SpanData* data) {
    if (LineStyleOf(gc) == LineDoubleDash) {
        const uint32_t fg = gc->foreground;
        const bool switched = gc->background != fg;
        // Span fills draw in the GC's foreground, so the background group borrows it and the old
        // value is restored before the foreground group is filled.
        if (switched) SwitchForeground(drawable, gc, gc->background);
        FillUniqueSpanGroup(drawable, gc, &data->bg);
        // Frees the spans of a group whose fill stopped early; after a complete fill the count is
        // 0 and this does nothing.
        DisposeSpanGroup(&data->bg);
        std::free(data->bg.lists);
        data->bg.lists = nullptr;
        if (switched) SwitchForeground(drawable, gc, fg);
    }
    FillUniqueSpanGroup(drawable, gc, &data->fg);
    DisposeSpanGroup(&data->fg);
    std::free(data->fg.lists);
    data->fg.lists = nullptr;
}

}  // namespace kvlc::xserver
