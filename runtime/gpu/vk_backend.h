// Internals of the Vulkan backend shared by its files (and read by its
// tests): readiness, the device objects, the entry points it calls through
// pointers, recording and synchronisation, staging, the upload queue, the
// batches and the native-wide surfaces. The backend's table (VK_BACKEND) and
// its selection are in gpu.h.
#pragma once

#include <cstdint>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include "runtime/gpu/gl_vk_front.h"

namespace vk {

// ---- entry points, loaded at run time from the Vulkan loader ----
#define CORVALITH_VK_INSTANCE_ENTRY_POINTS(X)                                                 \
    X(vkDestroyInstance)                                                                     \
    X(vkEnumeratePhysicalDevices)                                                            \
    X(vkGetPhysicalDeviceProperties)                                                         \
    X(vkGetPhysicalDeviceFeatures)                                                           \
    X(vkGetPhysicalDeviceQueueFamilyProperties)                                              \
    X(vkGetPhysicalDeviceMemoryProperties)                                                   \
    X(vkGetPhysicalDeviceFormatProperties)                                                   \
    X(vkCreateDevice)                                                                        \
    X(vkGetDeviceProcAddr)

#define CORVALITH_VK_DEVICE_ENTRY_POINTS(X)                                                   \
    X(vkDestroyDevice)                                                                       \
    X(vkGetDeviceQueue)                                                                      \
    X(vkDeviceWaitIdle)                                                                      \
    X(vkQueueSubmit)                                                                         \
    X(vkQueueWaitIdle)                                                                       \
    X(vkCreateCommandPool)                                                                   \
    X(vkDestroyCommandPool)                                                                  \
    X(vkResetCommandPool)                                                                    \
    X(vkAllocateCommandBuffers)                                                              \
    X(vkFreeCommandBuffers)                                                                  \
    X(vkBeginCommandBuffer)                                                                  \
    X(vkEndCommandBuffer)                                                                    \
    X(vkCreateBuffer)                                                                        \
    X(vkDestroyBuffer)                                                                       \
    X(vkGetBufferMemoryRequirements)                                                         \
    X(vkBindBufferMemory)                                                                    \
    X(vkCreateImage)                                                                         \
    X(vkDestroyImage)                                                                        \
    X(vkGetImageMemoryRequirements)                                                          \
    X(vkBindImageMemory)                                                                     \
    X(vkCreateImageView)                                                                     \
    X(vkDestroyImageView)                                                                    \
    X(vkAllocateMemory)                                                                      \
    X(vkFreeMemory)                                                                          \
    X(vkMapMemory)                                                                           \
    X(vkUnmapMemory)                                                                         \
    X(vkCreateSampler)                                                                       \
    X(vkDestroySampler)                                                                      \
    X(vkCreateRenderPass)                                                                    \
    X(vkDestroyRenderPass)                                                                   \
    X(vkCreateFramebuffer)                                                                   \
    X(vkDestroyFramebuffer)                                                                  \
    X(vkCreateShaderModule)                                                                  \
    X(vkDestroyShaderModule)                                                                 \
    X(vkCreateDescriptorSetLayout)                                                           \
    X(vkDestroyDescriptorSetLayout)                                                          \
    X(vkCreateDescriptorPool)                                                                \
    X(vkDestroyDescriptorPool)                                                               \
    X(vkAllocateDescriptorSets)                                                              \
    X(vkUpdateDescriptorSets)                                                                \
    X(vkCreatePipelineLayout)                                                                \
    X(vkDestroyPipelineLayout)                                                               \
    X(vkCreateGraphicsPipelines)                                                             \
    X(vkDestroyPipeline)                                                                     \
    X(vkCmdPipelineBarrier)                                                                  \
    X(vkCmdCopyBufferToImage)                                                                \
    X(vkCmdCopyImageToBuffer)                                                                \
    X(vkCmdCopyImage)                                                                        \
    X(vkCmdClearColorImage)                                                                  \
    X(vkCmdClearDepthStencilImage)                                                           \
    X(vkCmdClearAttachments)                                                                 \
    X(vkCmdBeginRenderPass)                                                                  \
    X(vkCmdEndRenderPass)                                                                    \
    X(vkCmdBindPipeline)                                                                     \
    X(vkCmdBindDescriptorSets)                                                               \
    X(vkCmdBindVertexBuffers)                                                                \
    X(vkCmdSetViewport)                                                                      \
    X(vkCmdSetScissor)                                                                       \
    X(vkCmdSetStencilReference)                                                              \
    X(vkCmdPushConstants)                                                                    \
    X(vkCmdDraw)

#define CORVALITH_VK_DECLARE(name) extern PFN_##name p_##name;
CORVALITH_VK_INSTANCE_ENTRY_POINTS(CORVALITH_VK_DECLARE)
CORVALITH_VK_DEVICE_ENTRY_POINTS(CORVALITH_VK_DECLARE)
#undef CORVALITH_VK_DECLARE

// A Vulkan record of type T with its structure type set and the rest zero.
template <typename T>
T info(VkStructureType type)
{
    T v{};
    v.sType = type;
    return v;
}

// ---- readiness and device objects ----
extern bool s_ready;
extern uint16_t* s_vram; // the CPU copy (the front end's vram)
extern int s_scale;
extern VkDevice s_dev;
extern VkQueue s_queue;
extern VkCommandPool s_work_pool;
extern VkRenderPass s_rpass;
extern VkFramebuffer s_fbo;
extern VkSampler s_samp;
extern VkImage s_vram_img, s_ds_img, s_raw_img, s_up_img;
extern VkImageView s_vram_view, s_ds_view, s_raw_view, s_up_view;
extern VkShaderModule s_mod_geo_v, s_mod_geo_f, s_mod_tex_v, s_mod_tex_f, s_mod_blit_v, s_mod_blit_f;
extern VkPipelineLayout s_pl_geo, s_pl_tex, s_pl_blit;
extern VkDescriptorSet s_ds_tex;
extern VkPhysicalDeviceMemoryProperties s_memprops;
extern VkFormat s_ds_format;
// Layout each image was last left in.
extern VkImageLayout s_vram_layout, s_raw_layout, s_up_layout, s_ds_layout;
// Validation-layer errors reported since start (0 without the layer).
extern int s_validation_errors;
extern bool s_validation_on;

// ---- recording and synchronisation ----
extern VkCommandBuffer s_work_cb;
extern bool s_work_pending;
constexpr int kPendingReleases = 1024;
extern VkBuffer s_pending_buf[kPendingReleases];
extern VkDeviceMemory s_pending_mem[kPendingReleases];
extern int s_pending_n;
struct StagingSlot {
    VkBuffer buffer;
    VkDeviceMemory memory;
    void* mapped;
    VkDeviceSize size;
    bool in_use;
};
constexpr int kStagingSlots = 16;
extern StagingSlot s_staging_cache[kStagingSlots];
constexpr int kBlitSets = 64;
extern VkDescriptorSet s_ds_blit_ring[kBlitSets];
extern int s_ds_blit_idx;
extern uint64_t s_sync_count;    // synchronisations since start
extern uint64_t s_sync_wait_us;  // time spent waiting for the queue

// ---- vertex buffers ----
constexpr int kGeoVertices = 65536;
constexpr int kTexVertices = 65536;
extern VkBuffer s_vbuf, s_tbuf;
extern hw::FlatVertex* s_vmap;
extern hw::TexVertex* s_tmap;
extern int s_vcount, s_vbase, s_tcount, s_tbase;

// ---- dirty tracking against the CPU copy ----
struct DirtyBox {
    bool valid;
    int x1, y1, x2, y2;
};
extern bool s_gpu_dirty;
extern DirtyBox s_geo_bbox, s_pack_dirty;

// ---- batch state ----
extern int s_geo_semi, s_tb_semi;
extern bool s_geo_check, s_tb_check;
extern int s_geo_mask, s_tb_mask;
extern int s_tb_filter, s_tb_gate;
extern int s_tb_twin[4];
extern int s_da_x1, s_da_y1, s_da_x2, s_da_y2;
extern bool s_geo_mirror_suppress;
extern hw::Hazards s_hazards;

// ---- native-wide surfaces ----
constexpr int kWideSurfaces = 4;
extern VkImage s_wide_img[kWideSurfaces], s_wide_ds_img[kWideSurfaces];
extern VkFramebuffer s_wide_fb[kWideSurfaces];
extern VkImageLayout s_wide_layout[kWideSurfaces], s_wide_ds_layout[kWideSurfaces];
extern int s_wide_base[kWideSurfaces];
extern int s_wide_cur, s_wide_w, s_wide_off, s_wide_cur_base;

// ---- upload queue and 24-bit band ----
struct UpRect {
    int32_t flag; // 1
    int32_t x1, y1, x2, y2;
};
constexpr int kUpRects = 64;
extern UpRect s_up_rects[kUpRects];
extern int s_up_nrects;
struct SkipRect {
    int valid, x1, y1, x2, y2;
};
extern SkipRect s_d24_skip_fb;
extern bool s_depth24_skip_up;

// ---- paths (vk_paths.cpp) ----
void up_add(int x1, int y1, int x2, int y2);
void flush_cpu_upload(void);
void flush_geometry(void);
void flush_tex_batch(void);
void flush_batches(void);
void refresh_raw_image(void);
void copy_on_card(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void depth24_mark_scanout_band(void);
void wide_pass_begin(VkCommandBuffer cb);
int make_staging(VkDeviceSize size, VkBuffer* out_buf, VkDeviceMemory* out_mem, void** out_map);
void staging_release(VkBuffer buf, VkDeviceMemory mem);
// Puts a staging buffer on the deferred-release list (synchronising first
// when the list is full).
void staging_defer(VkBuffer buf, VkDeviceMemory mem);
void vk_gpu_sync_internal(void);
// Copies and converts the queued rectangles' pixels from the CPU copy into
// raw and RGBA staging, each rectangle at its pixel offset.
void fill_staging(const UpRect* rects, int n, const size_t* offsets, uint16_t* raw, uint32_t* rgba);
void reupload_after_load(void);
void push_flat(const hw::FlatVertex* v, int n, const hw::FlatKey& key);
void push_tex(const hw::TexVertex* v, int n, const hw::TexKey& key);
void set_draw_area(int left, int top, int right, int bottom);
// The work command buffer, begun on first need; null when it cannot be had.
VkCommandBuffer work_cb(void);
// Moves an image from its recorded layout to `to`, recording the new one.
void transition(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, VkImageLayout* recorded,
                VkImageLayout to);

// ---- the device (vk_device.cpp) ----
// Loads Vulkan and makes the device and every object; false when this
// machine has no usable Vulkan device. Idempotent.
bool start(void);
void shutdown(void);
const char* start_error(void);
void set_scale(int scale);
// kind 0 geometry, 1 textured, 2 blit; blend type 0-4; stencil mode 0-2;
// pass 0 (colour writes on) or 1 (off). Null when it cannot be made.
VkPipeline get_pipeline(int kind, int blend, int stencil, int pass);
void read_image(int x, int y, int w, int h, uint32_t* rgba, uint8_t* stencil);
// Index of the wide surface of base_x (created when needed), -1 when none.
int wide_surface(int base_x, bool create);
void wide_free_all(void);
void wide_read(int index, uint32_t* rgba);
void wide_fill(int index, int y, int h, uint16_t colour, int x1, int x2);

} // namespace vk
