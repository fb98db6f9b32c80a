// The Vulkan backend's upload and batch paths: one work command buffer that
// collects all recording until the next synchronisation, image-layout
// transitions from each image's recorded layout, host-visible staging with a
// 16-slot reuse cache and deferred release, the upload queue with its
// conversion, copies and two-pass stencil blit, the geometry and textured
// batch flushers with the native-wide second draw, the 24-bit band and the
// re-upload after a state load. Device and objects are in vk_device.cpp.
//
// An upload whose staging cannot be had keeps its rectangles queued for the
// next flush instead of dropping them, so the card never stays behind VRAM.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/vk_backend.h"

namespace vk {

// Null means nothing is being recorded. work_cb() opens a buffer on first use and
// vk_gpu_sync_internal() submits it and clears this, so a handle fetched before a sync must not be
// recorded into after it.
VkCommandBuffer s_work_cb = VK_NULL_HANDLE;
bool s_work_pending = false;
// Staging that recorded copies still have to read. It goes back to the cache or is destroyed in
// vk_gpu_sync_internal(), after the queue wait.
VkBuffer s_pending_buf[kPendingReleases];
VkDeviceMemory s_pending_mem[kPendingReleases];
int s_pending_n = 0;
StagingSlot s_staging_cache[kStagingSlots];
// Next free entry of the blit descriptor ring. It rewinds to 0 only at a sync, because a set must
// not be rewritten while recorded commands still refer to it.
int s_ds_blit_idx = 0;
uint64_t s_sync_count = 0;
uint64_t s_sync_wait_us = 0;
// The open batch occupies count vertices from base on in the mapped buffer. A flush moves base
// past them instead of reusing the space, since the recorded draw reads the vertices only when it
// executes.
int s_vcount = 0, s_vbase = 0, s_tcount = 0, s_tbase = 0;
bool s_gpu_dirty = false;
// s_geo_bbox gathers raw vertex bounds, which may lie outside the draw area. s_pack_dirty is the
// union of those boxes after clipping. Both have inclusive corners.
DirtyBox s_geo_bbox = {false, 0, 0, 0, 0}, s_pack_dirty = {false, 0, 0, 0, 0};
int s_geo_semi = -2, s_tb_semi = -2;
bool s_geo_check = false, s_tb_check = false;
int s_geo_mask = 0, s_tb_mask = 0;
int s_tb_filter = 0, s_tb_gate = 0;
int s_tb_twin[4] = {0, 0, 0, 0};
int s_da_x1 = 0, s_da_y1 = 0, s_da_x2 = kVramWidth - 1, s_da_y2 = kVramHeight - 1;
// Lasts for one flush: flush_geometry() leaves out the wide draw when it is set and then clears
// it.
bool s_geo_mirror_suppress = false;
hw::Hazards s_hazards{};
int s_wide_cur = -1, s_wide_w = 0, s_wide_off = 0, s_wide_cur_base = 0;
UpRect s_up_rects[kUpRects];
int s_up_nrects = 0;
SkipRect s_d24_skip_fb = {0, 0, 0, 0, 0};
bool s_depth24_skip_up = false;

// ---- recording ----

VkCommandBuffer work_cb(void)
{
    if (!s_ready || !s_dev) return VK_NULL_HANDLE;
    if (s_work_cb) return s_work_cb;
    auto ai = info<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = s_work_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (p_vkAllocateCommandBuffers(s_dev, &ai, &cb) != VK_SUCCESS) return VK_NULL_HANDLE;
    auto bi = info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    // Each buffer is submitted once and freed in the sync that submitted it, so one-time use
    // holds.
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    p_vkBeginCommandBuffer(cb, &bi);
    s_work_cb = cb;
    return cb;
}

// What a barrier has to wait for, or make ready, when an image is in this layout. The same row
// serves as the source side when leaving the layout and as the destination side when entering it.
struct LayoutUse {
    VkImageLayout layout;
    VkAccessFlags access;
    VkPipelineStageFlags stage;
};

// The undefined row has no access to wait for, and a transition out of that layout may discard the
// image's contents. The general row has to stay second, because use_of() falls back to it by
// index.
constexpr LayoutUse kLayoutUses[] = {
    {VK_IMAGE_LAYOUT_UNDEFINED, 0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT},
    {VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT},
    {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
     VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
     VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT},
    {VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
     VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
     VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT},
    {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT},
    {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
    {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
};

static const LayoutUse& use_of(VkImageLayout layout)
{
    for (const LayoutUse& u : kLayoutUses)
        if (u.layout == layout) return u;
    // A layout without a row gets the general one, whose stage is all commands: a broader wait
    // than needed, but not a missing one.
    return kLayoutUses[1];
}

// Always records a barrier, also between two uses in one layout, so that
// successive render passes on an image are ordered.
void transition(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, VkImageLayout* recorded,
                VkImageLayout to)
{
    const LayoutUse& from = use_of(*recorded);
    const LayoutUse& next = use_of(to);
    auto b = info<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    b.srcAccessMask = from.access;
    b.dstAccessMask = next.access;
    // The recorded layout is updated when the barrier is recorded, not when it runs. It is
    // therefore right only while command buffers are submitted in recording order and every layout
    // change of the image goes through here.
    b.oldLayout = *recorded;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    p_vkCmdPipelineBarrier(cb, from.stage, next.stage, 0, 0, nullptr, 0, nullptr, 1, &b);
    *recorded = to;
}

// ---- staging ----

int make_staging(VkDeviceSize size, VkBuffer* out_buf, VkDeviceMemory* out_mem, void** out_map)
{
    // Returns 1 with buffer, memory and a mapped pointer, or 0 with the outputs untouched. It
    // never syncs, so a command buffer the caller already holds stays current across the call.
    if (!s_ready || size == 0) return 0;
    for (StagingSlot& slot : s_staging_cache) {
        // First fit, so the slot may be larger than asked for: a request for 4000 bytes can take a
        // free slot of 8192. Callers must go by their own size and not by that of the buffer.
        if (slot.buffer && !slot.in_use && slot.size >= size) {
            slot.in_use = true;
            *out_buf = slot.buffer;
            *out_mem = slot.memory;
            *out_map = slot.mapped;
            return 1;
        }
    }
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    void* map = nullptr;
    auto bi = info<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    if (p_vkCreateBuffer(s_dev, &bi, nullptr, &buf) != VK_SUCCESS) return 0;
    VkMemoryRequirements req{};
    p_vkGetBufferMemoryRequirements(s_dev, buf, &req);
    int type = -1;
    // Coherent memory lets the callers fill the mapping with plain memory copies and no explicit
    // flush before the submit.
    const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (uint32_t i = 0; i < s_memprops.memoryTypeCount && type < 0; ++i)
        if ((req.memoryTypeBits & (1u << i)) && (s_memprops.memoryTypes[i].propertyFlags & want) == want) type = int(i);
    auto ai = info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = uint32_t(type);
    // The type test comes first, so the allocation with -1 cast to unsigned is never attempted.
    // The buffer already exists here and has to be destroyed on the way out.
    if (type < 0 || p_vkAllocateMemory(s_dev, &ai, nullptr, &mem) != VK_SUCCESS) {
        p_vkDestroyBuffer(s_dev, buf, nullptr);
        return 0;
    }
    if (p_vkBindBufferMemory(s_dev, buf, mem, 0) != VK_SUCCESS ||
        p_vkMapMemory(s_dev, mem, 0, VK_WHOLE_SIZE, 0, &map) != VK_SUCCESS) {
        p_vkDestroyBuffer(s_dev, buf, nullptr);
        p_vkFreeMemory(s_dev, mem, nullptr);
        return 0;
    }
    // With all slots taken the buffer stays out of the cache and still works; staging_release()
    // then finds no slot for it and destroys it instead of keeping it.
    for (StagingSlot& slot : s_staging_cache) {
        if (!slot.buffer) {
            slot = StagingSlot{buf, mem, map, size, true};
            break;
        }
    }
    *out_buf = buf;
    *out_mem = mem;
    *out_map = map;
    return 1;
}

// The card must be done with the buffer. A cached one stays mapped and is only marked free, so the
// next make_staging() may overwrite it at once; after recording a copy, use staging_defer()
// instead.
void staging_release(VkBuffer buf, VkDeviceMemory mem)
{
    if (!buf && !mem) return;
    for (StagingSlot& slot : s_staging_cache) {
        if (slot.buffer && slot.buffer == buf) {
            slot.in_use = false;
            return;
        }
    }
    if (mem) p_vkUnmapMemory(s_dev, mem);
    if (buf) p_vkDestroyBuffer(s_dev, buf, nullptr);
    if (mem) p_vkFreeMemory(s_dev, mem, nullptr);
}

void staging_defer(VkBuffer buf, VkDeviceMemory mem)
{
    // A full list forces a sync, which submits the current command buffer and empties the list.
    // Callers therefore defer after their copies are recorded, and fetch work_cb() again before
    // recording more.
    if (s_pending_n == kPendingReleases) vk_gpu_sync_internal();
    s_pending_buf[s_pending_n] = buf;
    s_pending_mem[s_pending_n] = mem;
    ++s_pending_n;
}

// A lost device draws nothing more, and what it drew is gone: the run goes
// on with the software renderer at the card's scale (the CPU copy holds every
// pixel), and the user is told. The device objects stay until the next start
// or shutdown, since the path that found the loss may still name them.
static void device_lost(VkResult why)
{
    // Both the submit and the wait in one sync can report the loss; this keeps the message and the
    // handover to a single time.
    if (!s_ready) return;
    // With the flag down, work_cb(), make_staging(), the flushers and the push functions return
    // early, so nothing new is recorded on the lost device.
    s_ready = false;
    std::printf("corvalith: vulkan: the device was lost (VkResult %d); drawing with the software renderer\n",
                int(why));
    std::fflush(stdout);
    // The handover is made only while this backend is the one in use.
    if (g_b == &VK_BACKEND) hw::hand_over_to_software(s_scale);
}

void vk_gpu_sync_internal(void)
{
    if (!s_dev) return;
    bool submitted = false;
    // Kept aside because s_work_cb is cleared right after the submit, while the buffer itself can
    // be freed only after the wait below.
    const VkCommandBuffer done = s_work_cb;
    if (s_work_cb) {
        p_vkEndCommandBuffer(s_work_cb);
        auto si = info<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        si.commandBufferCount = 1;
        si.pCommandBuffers = &s_work_cb;
        const VkResult r = p_vkQueueSubmit(s_queue, 1, &si, VK_NULL_HANDLE);
        submitted = r == VK_SUCCESS;
        s_work_cb = VK_NULL_HANDLE;
        if (r == VK_ERROR_DEVICE_LOST) device_lost(r);
    }
    // Whatever was submitted is waited for before its pool is reset.
    if (s_work_pending || submitted) {
        const auto t0 = std::chrono::steady_clock::now();
        const VkResult r = p_vkQueueWaitIdle(s_queue);
        if (r == VK_ERROR_DEVICE_LOST) device_lost(r);
        s_sync_wait_us += uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
        // The pool may be reset only when none of its buffers is still executing, which the queue
        // wait above provides.
        p_vkResetCommandPool(s_dev, s_work_pool, 0);
        s_work_pending = false;
    }
    // A reset pool keeps its buffers allocated; the next recording gets a new
    // one, so each finished one is freed or every sync would leave one behind.
    if (done) p_vkFreeCommandBuffers(s_dev, s_work_pool, 1, &done);
    // The copies that read these buffers have finished by now, so their slots can be handed out
    // again.
    for (int i = 0; i < s_pending_n; ++i) staging_release(s_pending_buf[i], s_pending_mem[i]);
    s_pending_n = 0;
    s_ds_blit_idx = 0;
    // The drawn vertices in front of the open batch are no longer needed, so the batch moves to
    // the start. With base 300 and count 400, vertices 300 to 699 go to 0 to 399; the ranges
    // overlap, hence memmove. Before the wait this would overwrite vertices that recorded draws
    // still read.
    if (s_vmap && s_vbase) {
        std::memmove(s_vmap, s_vmap + s_vbase, sizeof(hw::FlatVertex) * size_t(s_vcount));
        s_vbase = 0;
    }
    if (s_tmap && s_tbase) {
        std::memmove(s_tmap, s_tmap + s_tbase, sizeof(hw::TexVertex) * size_t(s_tcount));
        s_tbase = 0;
    }
    ++s_sync_count;
}

// ---- upload ----

void up_add(int x1, int y1, int x2, int y2)
{
    hw::queue_add(s_up_rects, s_up_nrects, x1, y1, x2, y2, s_ready, flush_cpu_upload);
}

// Rectangles an upload could not take go back to the front of the queue.
static void requeue(const UpRect* rects, int n)
{
    // The queue's storage is rewritten below, so whatever was queued in the meantime is saved
    // first.
    UpRect later[kUpRects];
    const int m = s_up_nrects;
    std::memcpy(later, s_up_rects, sizeof(UpRect) * size_t(m));
    s_up_nrects = 0;
    // Written straight into the array: n was the length of this same queue, so it fits. The later
    // rectangles go through up_add() and its usual queueing rules.
    for (int i = 0; i < n; ++i) s_up_rects[s_up_nrects++] = rects[i];
    for (int i = 0; i < m; ++i) up_add(later[i].x1, later[i].y1, later[i].x2, later[i].y2);
}

static void begin_vram_pass(VkCommandBuffer cb)
{
    // Both layout changes are recorded before the render pass begins, since such transitions do
    // not belong inside it. The pass is left open, and the caller sets the scissor and ends it.
    transition(cb, s_ds_img, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, &s_ds_layout,
               VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    transition(cb, s_vram_img, VK_IMAGE_ASPECT_COLOR_BIT, &s_vram_layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    const uint32_t w = uint32_t(kVramWidth * s_scale), h = uint32_t(kVramHeight * s_scale);
    auto rb = info<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    rb.renderPass = s_rpass;
    rb.framebuffer = s_fbo;
    rb.renderArea = {{0, 0}, {w, h}};
    p_vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    // Viewport and scissor are dynamic state and do not carry over to a new command buffer, so
    // they are set again for each pass.
    const VkViewport vp{0, 0, float(w), float(h), 0.0f, 1.0f};
    p_vkCmdSetViewport(cb, 0, 1, &vp);
}

// Leaves the VRAM image as a transfer source, the same state in which the batch flushers leave it.
static void end_vram_pass(VkCommandBuffer cb)
{
    p_vkCmdEndRenderPass(cb);
    transition(cb, s_vram_img, VK_IMAGE_ASPECT_COLOR_BIT, &s_vram_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
}

static void set_scissor(VkCommandBuffer cb, int x1, int y1, int x2, int y2)
{
    const int s = s_scale;
    VkRect2D sc{{0, 0}, {0, 0}};
    // The corners are inclusive: at scale 2, columns 10 to 19 give offset 20 and width 20. An
    // inverted area keeps the empty scissor, so its draws touch no pixel.
    if (x2 >= x1 && y2 >= y1) sc = {{x1 * s, y1 * s}, {uint32_t((x2 - x1 + 1) * s), uint32_t((y2 - y1 + 1) * s)}};
    p_vkCmdSetScissor(cb, 0, 1, &sc);
}

// Both buffers use the same pixel offsets and hold rows without gaps: in a rectangle 16 wide, row
// 2 starts 32 pixels after its offset. The rectangles must lie inside VRAM, as nothing is clipped
// here.
void fill_staging(const UpRect* rects, int n, const size_t* offsets, uint16_t* raw, uint32_t* rgba)
{
    for (int i = 0; i < n; ++i) {
        const UpRect& r = rects[i];
        const int w = r.x2 - r.x1 + 1, h = r.y2 - r.y1 + 1;
        uint16_t* raw_rect = raw + offsets[i];
        uint32_t* rgba_rect = rgba + offsets[i];
        for (int j = 0; j < h; ++j) {
            const uint16_t* src = s_vram + size_t(r.y1 + j) * kVramWidth + r.x1;
            std::memcpy(raw_rect + size_t(j) * w, src, sizeof(uint16_t) * size_t(w));
            hw::convert_row_vk(src, rgba_rect + size_t(j) * w, w);
        }
    }
}

// The shaders read this block by byte offset, so order, padding and size must agree with them: 16
// bytes of scalars, 16 of rectangle and 16 of padding make 48.
struct BlitPush {
    float offset, scale;
    int32_t pass_no, pad0;
    int32_t rect[4];
    int32_t pad1[4];
};
static_assert(sizeof(BlitPush) == 48);

void flush_cpu_upload(void)
{
    if (s_up_nrects == 0 || !s_ready || !s_vram) return;
    UpRect rects[kUpRects];
    const int n = s_up_nrects;
    // The queue is copied and emptied first, so that requeue() can put these rectangles back
    // without doubling them.
    std::memcpy(rects, s_up_rects, sizeof(UpRect) * size_t(n));
    s_up_nrects = 0;
    // Waiting primitives came before this upload. They have to be recorded first, or they would
    // sample the new texels and draw over the new pixels.
    flush_tex_batch();
    flush_geometry();

    size_t offsets[kUpRects];
    // Offsets and total count pixels, not bytes; one set of offsets serves the 16-bit and the
    // 32-bit buffer.
    const size_t pixels = hw::staging_pixels(rects, n, offsets);
    VkBuffer raw_buf = VK_NULL_HANDLE, rgba_buf = VK_NULL_HANDLE;
    VkDeviceMemory raw_mem = VK_NULL_HANDLE, rgba_mem = VK_NULL_HANDLE;
    void* raw_map = nullptr;
    void* rgba_map = nullptr;
    if (!make_staging(VkDeviceSize(pixels) * 2, &raw_buf, &raw_mem, &raw_map)) {
        requeue(rects, n);
        return;
    }
    if (!make_staging(VkDeviceSize(pixels) * 4, &rgba_buf, &rgba_mem, &rgba_map)) {
        // No command reads this buffer, but deferring still gives it back at the next sync.
        staging_defer(raw_buf, raw_mem);
        requeue(rects, n);
        return;
    }
    // The pixels are taken from VRAM now, so later CPU writes do not alter this upload and need a
    // rectangle of their own.
    fill_staging(rects, n, offsets, static_cast<uint16_t*>(raw_map), static_cast<uint32_t*>(rgba_map));
    VkBufferImageCopy raw_regions[kUpRects], rgba_regions[kUpRects];
    for (int i = 0; i < n; ++i) {
        const UpRect& r = rects[i];
        // Row length and image height stay zero, which tells Vulkan that the rows are tightly
        // packed, just as fill_staging() writes them.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageOffset = {r.x1, r.y1, 0};
        region.imageExtent = {uint32_t(r.x2 - r.x1 + 1), uint32_t(r.y2 - r.y1 + 1), 1};
        // Pixel offsets become byte offsets: a rectangle at pixel 512 starts at byte 1024 in the
        // raw buffer and at byte 2048 in the converted one.
        region.bufferOffset = VkDeviceSize(offsets[i]) * 2;
        raw_regions[i] = region;
        region.bufferOffset = VkDeviceSize(offsets[i]) * 4;
        rgba_regions[i] = region;
    }
    VkCommandBuffer cb = work_cb();
    if (!cb) {
        staging_defer(raw_buf, raw_mem);
        staging_defer(rgba_buf, rgba_mem);
        requeue(rects, n);
        return;
    }
    transition(cb, s_raw_img, VK_IMAGE_ASPECT_COLOR_BIT, &s_raw_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    p_vkCmdCopyBufferToImage(cb, raw_buf, s_raw_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(n), raw_regions);
    transition(cb, s_raw_img, VK_IMAGE_ASPECT_COLOR_BIT, &s_raw_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    transition(cb, s_up_img, VK_IMAGE_ASPECT_COLOR_BIT, &s_up_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    p_vkCmdCopyBufferToImage(cb, rgba_buf, s_up_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(n),
                             rgba_regions);
    transition(cb, s_up_img, VK_IMAGE_ASPECT_COLOR_BIT, &s_up_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    s_work_pending = true;
    staging_defer(raw_buf, raw_mem);
    staging_defer(rgba_buf, rgba_mem);

    // All sets of the ring are in use by recorded blits. The sync finishes those and rewinds the
    // index to 0.
    if (s_ds_blit_idx == kBlitSets) vk_gpu_sync_internal();
    const VkDescriptorSet set = s_ds_blit_ring[s_ds_blit_idx++];
    const VkDescriptorImageInfo image_info{s_samp, s_up_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    auto wr = info<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    wr.dstSet = set;
    wr.descriptorCount = 1;
    wr.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wr.pImageInfo = &image_info;
    p_vkUpdateDescriptorSets(s_dev, 1, &wr, 0, nullptr);

    // Fetched again because the deferred releases or the ring sync above may have submitted the
    // buffer that took the copies.
    cb = work_cb();
    if (!cb) return;
    begin_vram_pass(cb);
    p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s_pl_blit, 0, 1, &set, 0, nullptr);
    // Without a pipeline the pass is still begun and ended, so the recorded layouts stay in step
    // with the images.
    if (VkPipeline pipe = get_pipeline(2, 0, 0, 0)) {
        p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        for (int i = 0; i < n; ++i) {
            const UpRect& r = rects[i];
            set_scissor(cb, r.x1, r.y1, r.x2, r.y2);
            // The rectangle's right and bottom edges become exclusive here: columns 0 to 15 are
            // passed as 0 and 16. The offset depends on the scale: 0.484375 at scale 1 and
            // 0.109375 at scale 4.
            BlitPush push{0.5f / float(s_scale) - 1.0f / 64.0f, float(s_scale), 1, 0, {r.x1, r.y1, r.x2 + 1, r.y2 + 1}, {}};
            // A draw has a single stencil reference, so writing two stencil values takes two draws
            // over the same rectangle: pass 1 with reference 0, pass 2 with reference 1.
            for (int pass = 1; pass <= 2; ++pass) {
                push.pass_no = pass;
                p_vkCmdPushConstants(cb, s_pl_blit, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                     sizeof push, &push);
                p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, uint32_t(pass - 1));
                p_vkCmdDraw(cb, 6, 1, 0, 0);
            }
        }
    }
    end_vram_pass(cb);
    s_work_pending = true;
    s_gpu_dirty = true;
}

// ---- batches ----

struct WidePush {
    float xoff, xhalf, xscale, xcenter;
    float scale;
};

// The four leading 4-byte fields put twin at byte 16, the alignment a vector of four ints needs in
// a shader block. Keep them together when adding a field.
struct TexPush {
    int32_t pass_no, filter_mode, maskset;
    float scale;
    int32_t twin[4];
    float xoff, xhalf, xscale, xcenter;
};
static_assert(sizeof(TexPush) == 48);

// Uses s_wide_cur as an index without a check, so callers ask wide_current() first. The render
// pass is the same as for VRAM, which lets the batch's pipelines serve both draws.
void wide_pass_begin(VkCommandBuffer cb)
{
    const int i = s_wide_cur;
    transition(cb, s_wide_img[i], VK_IMAGE_ASPECT_COLOR_BIT, &s_wide_layout[i], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    transition(cb, s_wide_ds_img[i], VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, &s_wide_ds_layout[i],
               VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    const int s = s_scale;
    const uint32_t w = uint32_t(s_wide_w * s), h = uint32_t(kVramHeight * s);
    auto rb = info<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    rb.renderPass = s_rpass;
    rb.framebuffer = s_wide_fb[i];
    rb.renderArea = {{0, 0}, {w, h}};
    p_vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    const VkViewport vp{0, 0, float(w), float(h), 0.0f, 1.0f};
    p_vkCmdSetViewport(cb, 0, 1, &vp);
    // Only the rows of the draw area limit the wide surface; its columns are ignored so that the
    // extra width can be drawn. Rows 16 to 239 at scale 2 give offset 32 and height 448.
    const int top = s_da_y1 < 0 ? 0 : s_da_y1, bottom = s_da_y2 > kVramHeight - 1 ? kVramHeight - 1 : s_da_y2;
    VkRect2D sc{{0, 0}, {0, 0}};
    if (bottom >= top) sc = {{0, top * s}, {w, uint32_t((bottom - top + 1) * s)}};
    p_vkCmdSetScissor(cb, 0, 1, &sc);
}

static bool wide_current(void) { return s_wide_cur >= 0 && s_wide_cur < kWideSurfaces && s_wide_fb[s_wide_cur]; }

static void merge_pack_dirty(void)
{
    if (!s_geo_bbox.valid) return;
    DirtyBox b = s_geo_bbox;
    // Cleared before clipping, so a box that lies wholly outside the draw area is dropped and does
    // not widen the next one.
    s_geo_bbox.valid = false;
    // Vertices may lie far outside the area while the scissor keeps the pixels in: with columns 0
    // to 319, a box from 300 to 400 counts as 300 to 319.
    b.x1 = b.x1 < s_da_x1 ? s_da_x1 : b.x1;
    b.y1 = b.y1 < s_da_y1 ? s_da_y1 : b.y1;
    b.x2 = b.x2 > s_da_x2 ? s_da_x2 : b.x2;
    b.y2 = b.y2 > s_da_y2 ? s_da_y2 : b.y2;
    if (b.x2 < b.x1 || b.y2 < b.y1) return;
    if (!s_pack_dirty.valid) {
        s_pack_dirty = b;
        return;
    }
    s_pack_dirty.x1 = b.x1 < s_pack_dirty.x1 ? b.x1 : s_pack_dirty.x1;
    s_pack_dirty.y1 = b.y1 < s_pack_dirty.y1 ? b.y1 : s_pack_dirty.y1;
    s_pack_dirty.x2 = b.x2 > s_pack_dirty.x2 ? b.x2 : s_pack_dirty.x2;
    s_pack_dirty.y2 = b.y2 > s_pack_dirty.y2 ? b.y2 : s_pack_dirty.y2;
}

void flush_geometry(void)
{
    if (s_vcount == 0 || !s_ready) return;
    const int first = s_vbase, n = s_vcount;
    s_vbase += n;
    s_vcount = 0;
    VkCommandBuffer cb = work_cb();
    if (!cb) return;
    // Blend 0 is opaque and the semi modes follow from 1: semi -1 gives 0, semi 0 gives 1, semi 3
    // gives 4.
    const int blend = s_geo_semi < 0 ? 0 : s_geo_semi + 1;
    // Without the check, the mask setting travels in the stencil reference; with it, the reference
    // is 0 and the setting picks the mode. Check off and mask 1 give mode 0 with reference 1;
    // check on and mask 1 give mode 2 with reference 0.
    const int stencil = s_geo_check ? (s_geo_mask ? 2 : 1) : 0;
    const uint32_t ref = s_geo_check ? 0u : uint32_t(s_geo_mask);
    const VkPipeline pipe = get_pipeline(0, blend, stencil, 0);
    const VkDeviceSize offset = 0;
    begin_vram_pass(cb);
    set_scissor(cb, s_da_x1, s_da_y1, s_da_x2, s_da_y2);
    if (pipe) {
        p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, ref);
        const WidePush plain{0, 0, 1, 0, float(s_scale)};
        p_vkCmdPushConstants(cb, s_pl_geo, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof plain, &plain);
        p_vkCmdBindVertexBuffers(cb, 0, 1, &s_vbuf, &offset);
        p_vkCmdDraw(cb, uint32_t(n), 1, uint32_t(first), 0);
    }
    p_vkCmdEndRenderPass(cb);
    if (pipe && wide_current() && !s_geo_mirror_suppress) {
        wide_pass_begin(cb);
        p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, ref);
        // The same vertices are drawn again, moved by the push constants alone. With offset 53,
        // base 320 and width 426, xoff is -267 and xhalf is 213.
        const WidePush wide{float(s_wide_off - s_wide_cur_base), float(s_wide_w) / 2.0f, 1, 0, float(s_scale)};
        p_vkCmdPushConstants(cb, s_pl_geo, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof wide, &wide);
        p_vkCmdBindVertexBuffers(cb, 0, 1, &s_vbuf, &offset);
        p_vkCmdDraw(cb, uint32_t(n), 1, uint32_t(first), 0);
        p_vkCmdEndRenderPass(cb);
    }
    s_geo_mirror_suppress = false;
    transition(cb, s_vram_img, VK_IMAGE_ASPECT_COLOR_BIT, &s_vram_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    merge_pack_dirty();
    s_gpu_dirty = true;
    s_work_pending = true;
}

// The raw image gets what the CPU copy drew since it was last refreshed;
// asked before a textured primitive samples that area, with no batch
// waiting. Without staging the area stays stale for the next primitive.
void refresh_raw_image(void)
{
    if (!s_hazards.raw_stale_valid || !s_ready) return;
    // Textured primitives still waiting were meant to sample the old contents, so they are
    // recorded ahead of the copy.
    flush_batches();
    VkCommandBuffer cb = work_cb();
    if (!cb) return;
    hw::Rect r = s_hazards.raw_stale;
    r.x1 = r.x1 < 0 ? 0 : r.x1;
    r.y1 = r.y1 < 0 ? 0 : r.y1;
    r.x2 = r.x2 > kVramWidth - 1 ? kVramWidth - 1 : r.x2;
    r.y2 = r.y2 > kVramHeight - 1 ? kVramHeight - 1 : r.y2;
    // Nothing of the area is left inside VRAM, so it counts as refreshed without a copy.
    if (r.x2 < r.x1 || r.y2 < r.y1) {
        s_hazards.raw_stale_valid = false;
        return;
    }
    const int w = r.x2 - r.x1 + 1, h = r.y2 - r.y1 + 1;
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    void* map = nullptr;
    // The pixel count is rounded up to even, which keeps the size a multiple of four bytes: 7 by 3
    // is 21 pixels, made 22, so 44 bytes.
    if (!make_staging(VkDeviceSize((size_t(w) * size_t(h) + 1) & ~size_t{1}) * 2, &buf, &mem, &map)) return;
    // Cleared only once staging is in hand, so a failed attempt is made again at the next call.
    s_hazards.raw_stale_valid = false;
    for (int j = 0; j < h; ++j)
        std::memcpy(static_cast<uint16_t*>(map) + size_t(j) * w, s_vram + size_t(r.y1 + j) * kVramWidth + r.x1,
                    sizeof(uint16_t) * size_t(w));
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageOffset = {r.x1, r.y1, 0};
    region.imageExtent = {uint32_t(w), uint32_t(h), 1};
    transition(cb, s_raw_img, VK_IMAGE_ASPECT_COLOR_BIT, &s_raw_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    p_vkCmdCopyBufferToImage(cb, buf, s_raw_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    transition(cb, s_raw_img, VK_IMAGE_ASPECT_COLOR_BIT, &s_raw_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Comes last because a full release list would sync and submit cb, which must already hold the
    // copy.
    staging_defer(buf, mem);
}

// Colour and stencil (the mask bit) of the scaled VRAM image, from one
// rectangle to another that does not overlap it.
void copy_on_card(int src_x, int src_y, int dst_x, int dst_y, int w, int h)
{
    // Flushes no batch itself: a caller whose waiting primitives touch either rectangle has to
    // flush them first. Coordinates are in unscaled VRAM pixels.
    if (!s_ready || w <= 0 || h <= 0) return;
    VkCommandBuffer cb = work_cb();
    if (!cb) return;
    const int s = s_scale;
    // One image is source and destination: both in the general layout.
    transition(cb, s_vram_img, VK_IMAGE_ASPECT_COLOR_BIT, &s_vram_layout, VK_IMAGE_LAYOUT_GENERAL);
    transition(cb, s_ds_img, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, &s_ds_layout,
               VK_IMAGE_LAYOUT_GENERAL);
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.srcOffset = {src_x * s, src_y * s, 0};
    region.dstSubresource = region.srcSubresource;
    region.dstOffset = {dst_x * s, dst_y * s, 0};
    region.extent = {uint32_t(w * s), uint32_t(h * s), 1};
    p_vkCmdCopyImage(cb, s_vram_img, VK_IMAGE_LAYOUT_GENERAL, s_vram_img, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    // The second copy reuses the region with only the aspect changed, so the mask bits land
    // exactly where the colours do. Depth is not copied.
    region.srcSubresource.aspectMask = region.dstSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    p_vkCmdCopyImage(cb, s_ds_img, VK_IMAGE_LAYOUT_GENERAL, s_ds_img, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    s_work_pending = true;
    s_gpu_dirty = true;
}

// Passes A and B of a textured batch into the render pass begun on cb.
static void tex_passes(VkCommandBuffer cb, int first, int n, TexPush push)
{
    const bool semi = s_tb_semi >= 0;
    const VkDeviceSize offset = 0;
    p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s_pl_tex, 0, 1, &s_ds_tex, 0, nullptr);
    p_vkCmdBindVertexBuffers(cb, 0, 1, &s_tbuf, &offset);
    struct Pass {
        VkPipeline pipe;
        uint32_t ref;
        int pass_no;
    };
    // Pass A never blends. Pass B blends for a semi batch and otherwise takes the pipeline variant
    // 1. With semi 1, no check and mask 0, A is blend 0, reference 0, pass 1 and B is blend 2,
    // reference 1, pass 2.
    const Pass passes[2] = {
        {get_pipeline(1, 0, s_tb_check ? (s_tb_mask ? 2 : 1) : 0, 0),
         s_tb_check ? 0u : uint32_t(s_tb_mask), semi ? 1 : 0},
        {semi ? get_pipeline(1, s_tb_semi + 1, s_tb_check ? 2 : 0, 0) : get_pipeline(1, 0, s_tb_check ? 2 : 0, 1),
         s_tb_check ? 0u : 1u, 2},
    };
    for (const Pass& p : passes) {
        if (!p.pipe) continue;
        push.pass_no = p.pass_no;
        p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipe);
        p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, p.ref);
        p_vkCmdPushConstants(cb, s_pl_tex, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push,
                             &push);
        p_vkCmdDraw(cb, uint32_t(n), 1, uint32_t(first), 0);
    }
}

void flush_tex_batch(void)
{
    if (s_tcount == 0 || !s_ready) return;
    const int first = s_tbase, n = s_tcount;
    s_tbase += n;
    s_tcount = 0;
    // Once the batch is recorded, no waiting primitive samples that source area any more.
    s_hazards.tex_src_valid = false;
    VkCommandBuffer cb = work_cb();
    if (!cb) return;
    TexPush push{0, s_tb_filter, s_tb_mask, float(s_scale), {s_tb_twin[0], s_tb_twin[1], s_tb_twin[2], s_tb_twin[3]},
                 0, 0, 1, 0};
    begin_vram_pass(cb);
    set_scissor(cb, s_da_x1, s_da_y1, s_da_x2, s_da_y2);
    tex_passes(cb, first, n, push);
    p_vkCmdEndRenderPass(cb);
    if (wide_current()) {
        wide_pass_begin(cb);
        push.xoff = float(s_wide_off - s_wide_cur_base);
        push.xhalf = float(s_wide_w) / 2.0f;
        tex_passes(cb, first, n, push);
        p_vkCmdEndRenderPass(cb);
    }
    transition(cb, s_vram_img, VK_IMAGE_ASPECT_COLOR_BIT, &s_vram_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    s_work_pending = true;
    s_gpu_dirty = true;
}

void flush_batches(void)
{
    // At most one of the two has vertices, because each push function flushes the other kind
    // first; the order here decides nothing.
    flush_tex_batch();
    flush_geometry();
}

static void grow_bbox(float x, float y)
{
    // The conversion cuts toward zero, so 10.7 counts as 10. Clipping is left to
    // merge_pack_dirty().
    const int xi = int(x), yi = int(y);
    if (!s_geo_bbox.valid) {
        s_geo_bbox = DirtyBox{true, xi, yi, xi, yi};
        return;
    }
    s_geo_bbox.x1 = xi < s_geo_bbox.x1 ? xi : s_geo_bbox.x1;
    s_geo_bbox.y1 = yi < s_geo_bbox.y1 ? yi : s_geo_bbox.y1;
    s_geo_bbox.x2 = xi > s_geo_bbox.x2 ? xi : s_geo_bbox.x2;
    s_geo_bbox.y2 = yi > s_geo_bbox.y2 ? yi : s_geo_bbox.y2;
}

void push_flat(const hw::FlatVertex* v, int n, const hw::FlatKey& key)
{
    // More vertices than the whole buffer holds would not fit even after a sync, so such a call is
    // refused.
    if (!s_ready || n <= 0 || n > kGeoVertices) return;
    if (s_tcount) flush_tex_batch(); // batches draw in the order they were filled
    if (s_vcount && (s_geo_semi != key.semi || s_geo_mask != key.mask_set || s_geo_check != bool(key.mask_check)))
        flush_geometry();
    // A flush alone frees no room, as it only moves base on; the sync then sets base to 0. In a
    // buffer of 1000 with base 900 and count 90, 30 more would end at 1020, so both are needed.
    if (s_vbase + s_vcount + n > kGeoVertices) {
        flush_geometry();
        vk_gpu_sync_internal();
    }
    // The first primitive of a batch sets its state, also right after one of the flushes above.
    if (s_vcount == 0) {
        s_geo_semi = key.semi;
        s_geo_mask = key.mask_set;
        s_geo_check = key.mask_check;
    }
    std::memcpy(s_vmap + s_vbase + s_vcount, v, sizeof(hw::FlatVertex) * size_t(n));
    for (int i = 0; i < n; ++i) grow_bbox(v[i].x, v[i].y);
    s_vcount += n;
}

void push_tex(const hw::TexVertex* v, int n, const hw::TexKey& key)
{
    if (!s_ready || n <= 0 || n > kTexVertices) return;
    if (s_vcount) flush_geometry();
    // Four fields of five bits, lowest first: 0x0C21 gives 1, 1, 3 and 0.
    const int twin[4] = {int(key.twin & 0x1F), int((key.twin >> 5) & 0x1F), int((key.twin >> 10) & 0x1F),
                         int((key.twin >> 15) & 0x1F)};
    // These values apply to a whole draw, so any difference closes the batch. The gate is not in
    // the push constants but still splits it.
    if (s_tcount && (s_tb_semi != key.semi || s_tb_mask != key.mask_set || s_tb_check != bool(key.mask_check) ||
                     std::memcmp(s_tb_twin, twin, sizeof twin) != 0 || s_tb_filter != key.filter ||
                     s_tb_gate != key.gate))
        flush_tex_batch();
    if (s_tbase + s_tcount + n > kTexVertices) {
        flush_tex_batch();
        vk_gpu_sync_internal();
    }
    if (s_tcount == 0) {
        s_tb_semi = key.semi;
        s_tb_mask = key.mask_set;
        s_tb_check = key.mask_check;
        std::memcpy(s_tb_twin, twin, sizeof twin);
        s_tb_filter = key.filter;
        s_tb_gate = key.gate;
    }
    std::memcpy(s_tmap + s_tbase + s_tcount, v, sizeof(hw::TexVertex) * size_t(n));
    for (int i = 0; i < n; ++i) grow_bbox(v[i].x, v[i].y);
    s_tcount += n;
}

void set_draw_area(int left, int top, int right, int bottom)
{
    if (left == s_da_x1 && top == s_da_y1 && right == s_da_x2 && bottom == s_da_y2) return;
    // The flushers read the draw area only when they record, so waiting primitives must go out
    // before it changes or they would be clipped to the new one.
    flush_batches();
    s_da_x1 = left, s_da_y1 = top, s_da_x2 = right, s_da_y2 = bottom;
}

// ---- 24-bit band and state loads ----

void depth24_mark_scanout_band(void)
{
    hw::depth24_mark(s_d24_skip_fb);
}

void reupload_after_load(void)
{
    if (!s_ready || !s_vram) return;
    // The full-size rectangle below covers whatever was queued.
    s_up_nrects = 0;
    s_d24_skip_fb = SkipRect{0, 0, 0, 0, 0};
    // The skip state is cleared before the full upload and set again only after it, so the old
    // band has no say in what goes up.
    s_depth24_skip_up = false;
    up_add(0, 0, kVramWidth - 1, kVramHeight - 1);
    flush_cpu_upload();
    if (display_depth) {
        s_depth24_skip_up = true;
        depth24_mark_scanout_band();
    }
}

} // namespace vk
