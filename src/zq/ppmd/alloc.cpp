// The model's memory: the block itself, and the rare paths of variant I's
// sub-allocator (splitting, gluing free blocks, taking units from the text
// area). The frequent paths are inline in model.hpp.
#include <mutex>
#include <vector>

#include "zq/ppmd/model.hpp"
#include "zq/sys/sys.hpp"

namespace zq::ppmd {

void BlockDeleter::operator()(std::uint8_t* p) const {
    sys::release({p, map, mapped});
}

namespace {

// Spares are kept up to this many, and up to this many bytes in all: enough
// for the entries of an archive decoded one after the other, little held
// by a process that is done with them.
constexpr std::size_t max_spares = 2;
constexpr std::size_t max_spare_bytes = 64u << 20;

struct Spares {
    std::mutex lock;
    std::vector<Block> blocks;
    std::size_t bytes = 0;
};

// Never destroyed: a model may be released by a thread that outlives the
// statics at exit.
Spares& spares() {
    static Spares* const s = new Spares;
    return *s;
}

Block new_block(std::size_t bytes) {
    const sys::ZeroedBlock b = sys::zeroed_block(bytes);
    return {b.data, BlockDeleter{b.map, b.mapped, bytes}};
}

}  // namespace

Block allocate_block(std::size_t bytes) {
    Spares& sp = spares();
    {
        std::lock_guard guard(sp.lock);
        for (auto it = sp.blocks.begin(); it != sp.blocks.end(); ++it) {
            if (it->get_deleter().bytes != bytes) continue;
            Block b = std::move(*it);
            sp.blocks.erase(it);
            sp.bytes -= bytes;
            return b;
        }
    }
    return new_block(bytes);
}

void recycle_block(Block block) {
    const std::size_t bytes = block.get_deleter().bytes;
    Spares& sp = spares();
    std::lock_guard guard(sp.lock);
    if (sp.blocks.size() < max_spares && sp.bytes + bytes <= max_spare_bytes) {
        sp.bytes += bytes;
        sp.blocks.push_back(std::move(block));
    }
    // A block not kept is freed with the parameter, after the lock is gone.
}

Model::Impl::~Impl() {
    // A model that met a reference outside its memory is not trusted to
    // have written only where it tracks; its block is freed, not kept.
    if (!block || broken) return;
    if (has_model) {
        note_extent();
        std::memset(m, 0, std::min(text_top, end));
        if (units_low < lo_top) std::memset(m + units_low, 0, lo_top - units_low);
        if (hi_low < end) std::memset(m + hi_low, 0, end - hi_low);
    }
    recycle_block(std::move(block));
}

inline void Model::Impl::split_block(std::uint32_t ptr, unsigned old_indx, unsigned new_indx) {
    unsigned nu = T.indx2units[old_indx] - T.indx2units[new_indx];
    ptr += T.indx2units[new_indx] * unit_size;
    unsigned i = u2i(nu);
    if (T.indx2units[i] != nu) {
        unsigned k = T.indx2units[--i];
        insert_node(ptr + k * unit_size, nu - k - 1);
    }
    insert_node(ptr, i);
}

// Merges free blocks that lie next to each other and hands the merged
// blocks back to the free lists.
void Model::Impl::glue_free_blocks() {
    set_next(glue_head, glue_head);
    set_prev(glue_head, glue_head);
    // Nothing may merge across the unused gap between lo_unit and hi_unit.
    if (lo_unit != hi_unit) m[lo_unit] = 0;
    for (unsigned i = 0; i < num_indexes; ++i) {
        while (free_list[i] != 0) {
            std::uint32_t p = remove_node(i);
            std::uint32_t first = next(glue_head);
            set_next(p, first);
            set_prev(p, glue_head);
            set_prev(first, p);
            set_next(glue_head, p);
            st16(m + p, glue_stamp);
            st16(m + p + 2, T.indx2units[i]);
        }
    }
    for (std::uint32_t p = next(glue_head); p != glue_head; p = next(p)) {
        for (;;) {
            std::uint32_t p1 = p + nu(p) * unit_size;
            if (p1 > end || stamp(p1) != glue_stamp || nu(p) + nu(p1) >= glue_limit) break;
            unlink(p1);
            st16(m + p + 2, nu(p) + nu(p1));
        }
    }
    for (std::uint32_t p; (p = next(glue_head)) != glue_head;) {
        unlink(p);
        unsigned sz = nu(p);
        for (; sz > 128; sz -= 128, p += 128 * unit_size) insert_node(p, num_indexes - 1);
        unsigned i = u2i(sz);
        if (T.indx2units[i] != sz) {
            unsigned k = sz - T.indx2units[--i];
            insert_node(p + (sz - k) * unit_size, k - 1);
        }
        insert_node(p, i);
    }
}

std::uint32_t Model::Impl::alloc_units_rare(unsigned indx) {
    if (glue_count == 0) {
        glue_count = 255;
        glue_free_blocks();
        if (free_list[indx] != 0) return remove_node(indx);
    }
    unsigned i = indx;
    do {
        if (++i == num_indexes) {
            std::uint32_t bytes = T.indx2units[indx] * unit_size;
            --glue_count;
            if (units_start - text > bytes) return units_start -= bytes;
            return 0;
        }
    } while (free_list[i] == 0);
    std::uint32_t r = remove_node(i);
    split_block(r, i, indx);
    return r;
}

std::uint32_t Model::Impl::shrink_units(std::uint32_t old_ptr, unsigned old_nu, unsigned new_nu) {
    unsigned i0 = u2i(old_nu), i1 = u2i(new_nu);
    if (i0 == i1) return old_ptr;
    if (free_list[i1] != 0) {
        std::uint32_t ptr = remove_node(i1);
        std::memmove(m + ptr, m + old_ptr, new_nu * unit_size);
        insert_node(old_ptr, i0);
        return ptr;
    }
    split_block(old_ptr, i0, i1);
    return old_ptr;
}

}  // namespace zq::ppmd
