// The Vulkan backend's device and objects: the loader (libvulkan.so.1, opened
// at run time), instance and device (the validation layer when it is
// installed, its errors counted), the four VRAM images with their views, the
// render pass and framebuffers, descriptor sets, pipeline layouts, shader
// modules (SPIR-V compiled at build time), the persistently mapped vertex
// buffers, the pipeline cache, the native-wide surfaces and read-back.
// Presenting into a window is the game host's; it reads the scaled image
// through render_display_hires.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dlfcn.h>

#include "runtime/core/env_switch.h"
#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/vk_backend.h"

#include "vk_blit_frag.h"
#include "vk_blit_vert.h"
#include "vk_geo_frag.h"
#include "vk_geo_vert.h"
#include "vk_tex_frag.h"
#include "vk_tex_vert.h"

namespace vk {

#define CORVALITH_VK_DEFINE(name) PFN_##name p_##name = nullptr;
CORVALITH_VK_INSTANCE_ENTRY_POINTS(CORVALITH_VK_DEFINE)
CORVALITH_VK_DEVICE_ENTRY_POINTS(CORVALITH_VK_DEFINE)
#undef CORVALITH_VK_DEFINE

bool s_ready = false;
uint16_t* s_vram = vram;
int s_scale = 1;
VkDevice s_dev = VK_NULL_HANDLE;
VkQueue s_queue = VK_NULL_HANDLE;
VkCommandPool s_work_pool = VK_NULL_HANDLE;
VkRenderPass s_rpass = VK_NULL_HANDLE;
VkFramebuffer s_fbo = VK_NULL_HANDLE;
VkSampler s_samp = VK_NULL_HANDLE;
VkImage s_vram_img = VK_NULL_HANDLE, s_ds_img = VK_NULL_HANDLE, s_raw_img = VK_NULL_HANDLE,
        s_up_img = VK_NULL_HANDLE;
VkImageView s_vram_view = VK_NULL_HANDLE, s_ds_view = VK_NULL_HANDLE, s_raw_view = VK_NULL_HANDLE,
            s_up_view = VK_NULL_HANDLE;
VkShaderModule s_mod_geo_v = VK_NULL_HANDLE, s_mod_geo_f = VK_NULL_HANDLE, s_mod_tex_v = VK_NULL_HANDLE,
               s_mod_tex_f = VK_NULL_HANDLE, s_mod_blit_v = VK_NULL_HANDLE, s_mod_blit_f = VK_NULL_HANDLE;
VkPipelineLayout s_pl_geo = VK_NULL_HANDLE, s_pl_tex = VK_NULL_HANDLE, s_pl_blit = VK_NULL_HANDLE;
VkDescriptorSet s_ds_tex = VK_NULL_HANDLE;
VkPhysicalDeviceMemoryProperties s_memprops{};
VkFormat s_ds_format = VK_FORMAT_UNDEFINED;
VkImageLayout s_vram_layout = VK_IMAGE_LAYOUT_UNDEFINED, s_raw_layout = VK_IMAGE_LAYOUT_UNDEFINED,
              s_up_layout = VK_IMAGE_LAYOUT_UNDEFINED, s_ds_layout = VK_IMAGE_LAYOUT_UNDEFINED;
int s_validation_errors = 0;
bool s_validation_on = false;
VkDescriptorSet s_ds_blit_ring[kBlitSets];
VkBuffer s_vbuf = VK_NULL_HANDLE, s_tbuf = VK_NULL_HANDLE;
hw::FlatVertex* s_vmap = nullptr;
hw::TexVertex* s_tmap = nullptr;
VkImage s_wide_img[kWideSurfaces], s_wide_ds_img[kWideSurfaces];
VkFramebuffer s_wide_fb[kWideSurfaces];
VkImageLayout s_wide_layout[kWideSurfaces], s_wide_ds_layout[kWideSurfaces];
int s_wide_base[kWideSurfaces] = {-1, -1, -1, -1};

// Host-only handles (not saved): the loader, instance, memory of the images
// and buffers, views and memory of the wide surfaces, pipelines.
static void* s_loader = nullptr;
static PFN_vkGetInstanceProcAddr s_gipa = nullptr;
static VkInstance s_instance = VK_NULL_HANDLE;
static VkPhysicalDevice s_phys = VK_NULL_HANDLE;
static VkDebugUtilsMessengerEXT s_messenger = VK_NULL_HANDLE;
static VkDeviceMemory s_vram_mem, s_ds_mem, s_raw_mem, s_up_mem, s_vbuf_mem, s_tbuf_mem;
static VkDescriptorSetLayout s_dsl = VK_NULL_HANDLE;
static VkDescriptorPool s_dpool = VK_NULL_HANDLE;
static VkPipeline s_pipelines[150];
static VkDeviceMemory s_wide_mem[kWideSurfaces], s_wide_ds_mem[kWideSurfaces];
static VkImageView s_wide_view[kWideSurfaces], s_wide_ds_view[kWideSurfaces];
static int s_wide_scale[kWideSurfaces];
static bool s_start_failed = false;
static char s_start_error[256] = "";

static bool fail(const char* what)
{
    std::snprintf(s_start_error, sizeof s_start_error, "%s", what);
    std::fprintf(stdout, "corvalith: vulkan: %s\n", what);
    return false;
}

const char* start_error(void) { return s_start_error; }

static VKAPI_ATTR VkBool32 VKAPI_CALL on_validation(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                   VkDebugUtilsMessageTypeFlagsEXT,
                                                   const VkDebugUtilsMessengerCallbackDataEXT* data, void*)
{
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        ++s_validation_errors;
        std::fprintf(stderr, "corvalith: vulkan validation: %s\n", data && data->pMessage ? data->pMessage : "");
    }
    return VK_FALSE;
}

// The validation layer when it is installed, unless PSX_VK_VALIDATION
// starts with "0".
static bool want_validation(void)
{
    static int s_validation_switch = -1;
    if (!psx_env_switch(&s_validation_switch, "PSX_VK_VALIDATION", 1, 1)) return false;
    auto enumerate = reinterpret_cast<PFN_vkEnumerateInstanceLayerProperties>(
        s_gipa(VK_NULL_HANDLE, "vkEnumerateInstanceLayerProperties"));
    if (!enumerate) return false;
    uint32_t n = 0;
    enumerate(&n, nullptr);
    std::vector<VkLayerProperties> layers(n);
    enumerate(&n, layers.data());
    for (const VkLayerProperties& l : layers)
        if (std::strcmp(l.layerName, "VK_LAYER_KHRONOS_validation") == 0) return true;
    return false;
}

static bool make_instance(void)
{
    s_loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!s_loader) return fail("no Vulkan loader (libvulkan.so.1)");
    s_gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(s_loader, "vkGetInstanceProcAddr"));
    if (!s_gipa) return fail("the Vulkan loader has no vkGetInstanceProcAddr");
    auto create = reinterpret_cast<PFN_vkCreateInstance>(s_gipa(VK_NULL_HANDLE, "vkCreateInstance"));
    if (!create) return fail("vkCreateInstance missing");
    s_validation_on = want_validation();
    auto app = info<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "corvalith";
    app.apiVersion = VK_API_VERSION_1_0;
    const char* layer = "VK_LAYER_KHRONOS_validation";
    const char* ext = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    auto ci = info<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ci.pApplicationInfo = &app;
    if (s_validation_on) {
        ci.enabledLayerCount = 1;
        ci.ppEnabledLayerNames = &layer;
        ci.enabledExtensionCount = 1;
        ci.ppEnabledExtensionNames = &ext;
    }
    if (create(&ci, nullptr, &s_instance) != VK_SUCCESS) {
        if (!s_validation_on) return fail("vkCreateInstance failed");
        s_validation_on = false;
        ci.enabledLayerCount = ci.enabledExtensionCount = 0;
        if (create(&ci, nullptr, &s_instance) != VK_SUCCESS) return fail("vkCreateInstance failed");
    }
#define CORVALITH_VK_LOAD(name)                                                              \
    p_##name = reinterpret_cast<PFN_##name>(s_gipa(s_instance, #name));                      \
    if (!p_##name) return fail(#name " missing");
    CORVALITH_VK_INSTANCE_ENTRY_POINTS(CORVALITH_VK_LOAD)
#undef CORVALITH_VK_LOAD
    if (s_validation_on) {
        auto make_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            s_gipa(s_instance, "vkCreateDebugUtilsMessengerEXT"));
        auto mi = info<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
        mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
        mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                         VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        mi.pfnUserCallback = on_validation;
        if (make_messenger) make_messenger(s_instance, &mi, nullptr, &s_messenger);
    }
    return true;
}

static bool make_device(void)
{
    uint32_t n = 0;
    p_vkEnumeratePhysicalDevices(s_instance, &n, nullptr);
    std::vector<VkPhysicalDevice> devices(n);
    p_vkEnumeratePhysicalDevices(s_instance, &n, devices.data());
    uint32_t family = UINT32_MAX;
    for (VkPhysicalDevice d : devices) {
        uint32_t nq = 0;
        p_vkGetPhysicalDeviceQueueFamilyProperties(d, &nq, nullptr);
        std::vector<VkQueueFamilyProperties> qs(nq);
        p_vkGetPhysicalDeviceQueueFamilyProperties(d, &nq, qs.data());
        for (uint32_t i = 0; i < nq; ++i) {
            if (qs[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
                s_phys = d;
                family = i;
                break;
            }
        }
        if (s_phys) break;
    }
    if (!s_phys) return fail("no Vulkan device with a graphics queue");
    p_vkGetPhysicalDeviceMemoryProperties(s_phys, &s_memprops);
    for (VkFormat f : {VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D16_UNORM_S8_UINT}) {
        VkFormatProperties fp{};
        p_vkGetPhysicalDeviceFormatProperties(s_phys, f, &fp);
        const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
        if ((fp.optimalTilingFeatures & need) == need) {
            s_ds_format = f;
            break;
        }
    }
    if (s_ds_format == VK_FORMAT_UNDEFINED) return fail("no depth-stencil format");
    const float priority = 1.0f;
    auto qi = info<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    qi.queueFamilyIndex = family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    auto di = info<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    if (p_vkCreateDevice(s_phys, &di, nullptr, &s_dev) != VK_SUCCESS) return fail("vkCreateDevice failed");
#define CORVALITH_VK_LOAD(name)                                                              \
    p_##name = reinterpret_cast<PFN_##name>(p_vkGetDeviceProcAddr(s_dev, #name));            \
    if (!p_##name) return fail(#name " missing");
    CORVALITH_VK_DEVICE_ENTRY_POINTS(CORVALITH_VK_LOAD)
#undef CORVALITH_VK_LOAD
    p_vkGetDeviceQueue(s_dev, family, 0, &s_queue);
    auto pi = info<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pi.queueFamilyIndex = family;
    if (p_vkCreateCommandPool(s_dev, &pi, nullptr, &s_work_pool) != VK_SUCCESS) return fail("command pool");
    return true;
}

static int memory_type(uint32_t bits, VkMemoryPropertyFlags want)
{
    for (uint32_t i = 0; i < s_memprops.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (s_memprops.memoryTypes[i].propertyFlags & want) == want) return int(i);
    return -1;
}

static bool make_image(int w, int h, VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect,
                       VkImage* img, VkDeviceMemory* mem, VkImageView* view)
{
    auto ii = info<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = {uint32_t(w), uint32_t(h), 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (p_vkCreateImage(s_dev, &ii, nullptr, img) != VK_SUCCESS) return false;
    VkMemoryRequirements req{};
    p_vkGetImageMemoryRequirements(s_dev, *img, &req);
    int type = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type < 0) type = memory_type(req.memoryTypeBits, 0);
    auto ai = info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = uint32_t(type);
    if (type < 0 || p_vkAllocateMemory(s_dev, &ai, nullptr, mem) != VK_SUCCESS) return false;
    if (p_vkBindImageMemory(s_dev, *img, *mem, 0) != VK_SUCCESS) return false;
    auto vi = info<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vi.image = *img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    return p_vkCreateImageView(s_dev, &vi, nullptr, view) == VK_SUCCESS;
}

static void free_image(VkImage* img, VkDeviceMemory* mem, VkImageView* view)
{
    if (*view) p_vkDestroyImageView(s_dev, *view, nullptr);
    if (*img) p_vkDestroyImage(s_dev, *img, nullptr);
    if (*mem) p_vkFreeMemory(s_dev, *mem, nullptr);
    *view = VK_NULL_HANDLE;
    *img = VK_NULL_HANDLE;
    *mem = VK_NULL_HANDLE;
}

static bool make_framebuffer(VkImageView colour, VkImageView ds, int w, int h, VkFramebuffer* fb)
{
    const VkImageView views[2] = {colour, ds};
    auto fi = info<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    fi.renderPass = s_rpass;
    fi.attachmentCount = 2;
    fi.pAttachments = views;
    fi.width = uint32_t(w);
    fi.height = uint32_t(h);
    fi.layers = 1;
    return p_vkCreateFramebuffer(s_dev, &fi, nullptr, fb) == VK_SUCCESS;
}

constexpr VkImageUsageFlags kTargetUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                           VK_IMAGE_USAGE_TRANSFER_DST_BIT;
constexpr VkImageUsageFlags kDsUsage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                       VK_IMAGE_USAGE_TRANSFER_DST_BIT;

// Clears a colour image and its depth-stencil image to zero in the work
// command buffer.
static void clear_target(VkImage colour, VkImageLayout* colour_layout, VkImage ds, VkImageLayout* ds_layout)
{
    VkCommandBuffer cb = work_cb();
    if (!cb) return;
    transition(cb, colour, VK_IMAGE_ASPECT_COLOR_BIT, colour_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    transition(cb, ds, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, ds_layout,
               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkClearColorValue zero{};
    const VkClearDepthStencilValue dz{0.0f, 0};
    const VkImageSubresourceRange cr{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    const VkImageSubresourceRange dr{VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
    p_vkCmdClearColorImage(cb, colour, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &cr);
    p_vkCmdClearDepthStencilImage(cb, ds, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &dz, 1, &dr);
    s_work_pending = true;
}

// The scaled VRAM image, its depth-stencil image and framebuffer.
static bool make_scaled_target(int scale)
{
    const int w = kVramWidth * scale, h = kVramHeight * scale;
    if (!make_image(w, h, VK_FORMAT_R8G8B8A8_UNORM, kTargetUsage, VK_IMAGE_ASPECT_COLOR_BIT, &s_vram_img,
                    &s_vram_mem, &s_vram_view) ||
        !make_image(w, h, s_ds_format, kDsUsage, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, &s_ds_img,
                    &s_ds_mem, &s_ds_view) ||
        !make_framebuffer(s_vram_view, s_ds_view, w, h, &s_fbo))
        return false;
    s_vram_layout = s_ds_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    clear_target(s_vram_img, &s_vram_layout, s_ds_img, &s_ds_layout);
    return true;
}

static void free_scaled_target(void)
{
    if (s_fbo) p_vkDestroyFramebuffer(s_dev, s_fbo, nullptr);
    s_fbo = VK_NULL_HANDLE;
    free_image(&s_vram_img, &s_vram_mem, &s_vram_view);
    free_image(&s_ds_img, &s_ds_mem, &s_ds_view);
}

static bool make_render_pass(void)
{
    VkAttachmentDescription a[2] = {};
    a[0].format = VK_FORMAT_R8G8B8A8_UNORM;
    a[0].samples = VK_SAMPLE_COUNT_1_BIT;
    a[0].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a[0].initialLayout = a[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a[1].format = s_ds_format;
    a[1].samples = VK_SAMPLE_COUNT_1_BIT;
    a[1].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a[1].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    a[1].initialLayout = a[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    const VkAttachmentReference cref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    const VkAttachmentReference dref{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &cref;
    sub.pDepthStencilAttachment = &dref;
    auto ri = info<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
    ri.attachmentCount = 2;
    ri.pAttachments = a;
    ri.subpassCount = 1;
    ri.pSubpasses = &sub;
    return p_vkCreateRenderPass(s_dev, &ri, nullptr, &s_rpass) == VK_SUCCESS;
}

static VkShaderModule make_module(const uint32_t* code, size_t bytes)
{
    auto si = info<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    si.codeSize = bytes;
    si.pCode = code;
    VkShaderModule m = VK_NULL_HANDLE;
    p_vkCreateShaderModule(s_dev, &si, nullptr, &m);
    return m;
}

static bool make_host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer* buf, VkDeviceMemory* mem,
                             void** map)
{
    auto bi = info<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bi.size = size;
    bi.usage = usage;
    if (p_vkCreateBuffer(s_dev, &bi, nullptr, buf) != VK_SUCCESS) return false;
    VkMemoryRequirements req{};
    p_vkGetBufferMemoryRequirements(s_dev, *buf, &req);
    const int type =
        memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    auto ai = info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = uint32_t(type);
    if (type < 0 || p_vkAllocateMemory(s_dev, &ai, nullptr, mem) != VK_SUCCESS) return false;
    return p_vkBindBufferMemory(s_dev, *buf, *mem, 0) == VK_SUCCESS &&
           p_vkMapMemory(s_dev, *mem, 0, VK_WHOLE_SIZE, 0, map) == VK_SUCCESS;
}

static bool make_descriptors(void)
{
    auto si = info<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    si.magFilter = si.minFilter = VK_FILTER_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (p_vkCreateSampler(s_dev, &si, nullptr, &s_samp) != VK_SUCCESS) return false;
    VkDescriptorSetLayoutBinding b{};
    b.binding = 0;
    b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    auto li = info<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    li.bindingCount = 1;
    li.pBindings = &b;
    if (p_vkCreateDescriptorSetLayout(s_dev, &li, nullptr, &s_dsl) != VK_SUCCESS) return false;
    const VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kBlitSets + 1};
    auto pi = info<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pi.maxSets = kBlitSets + 1;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &ps;
    if (p_vkCreateDescriptorPool(s_dev, &pi, nullptr, &s_dpool) != VK_SUCCESS) return false;
    VkDescriptorSetLayout layouts[kBlitSets + 1];
    for (VkDescriptorSetLayout& l : layouts) l = s_dsl;
    VkDescriptorSet sets[kBlitSets + 1];
    auto ai = info<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    ai.descriptorPool = s_dpool;
    ai.descriptorSetCount = kBlitSets + 1;
    ai.pSetLayouts = layouts;
    if (p_vkAllocateDescriptorSets(s_dev, &ai, sets) != VK_SUCCESS) return false;
    s_ds_tex = sets[0];
    for (int i = 0; i < kBlitSets; ++i) s_ds_blit_ring[i] = sets[i + 1];
    const VkDescriptorImageInfo image_info{s_samp, s_raw_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    auto w = info<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = s_ds_tex;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &image_info;
    p_vkUpdateDescriptorSets(s_dev, 1, &w, 0, nullptr);

    const VkPushConstantRange geo{VK_SHADER_STAGE_VERTEX_BIT, 0, 20};
    const VkPushConstantRange tex{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 48};
    auto pl = info<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &geo;
    if (p_vkCreatePipelineLayout(s_dev, &pl, nullptr, &s_pl_geo) != VK_SUCCESS) return false;
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &s_dsl;
    pl.pPushConstantRanges = &tex;
    if (p_vkCreatePipelineLayout(s_dev, &pl, nullptr, &s_pl_tex) != VK_SUCCESS) return false;
    return p_vkCreatePipelineLayout(s_dev, &pl, nullptr, &s_pl_blit) == VK_SUCCESS;
}

static bool make_objects(void)
{
    if (!make_render_pass()) return fail("render pass create failed");
    if (!make_image(kVramWidth, kVramHeight, VK_FORMAT_R16_UINT,
                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                    &s_raw_img, &s_raw_mem, &s_raw_view) ||
        !make_image(kVramWidth, kVramHeight, VK_FORMAT_R8G8B8A8_UNORM,
                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                    &s_up_img, &s_up_mem, &s_up_view))
        return fail("image create failed");
    s_raw_layout = s_up_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (!make_scaled_target(s_scale)) return fail("scaled VRAM image create failed");
    if (VkCommandBuffer cb = work_cb()) {
        // Sampled images start readable (zero), so the first batch may sample
        // before the first upload.
        const VkClearColorValue zero{};
        const VkImageSubresourceRange cr{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        transition(cb, s_raw_img, VK_IMAGE_ASPECT_COLOR_BIT, &s_raw_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        p_vkCmdClearColorImage(cb, s_raw_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &cr);
        transition(cb, s_raw_img, VK_IMAGE_ASPECT_COLOR_BIT, &s_raw_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }
    if (!make_descriptors()) return fail("descriptor objects create failed");
    s_mod_geo_v = make_module(kVkGeoVert, sizeof kVkGeoVert);
    s_mod_geo_f = make_module(kVkGeoFrag, sizeof kVkGeoFrag);
    s_mod_tex_v = make_module(kVkTexVert, sizeof kVkTexVert);
    s_mod_tex_f = make_module(kVkTexFrag, sizeof kVkTexFrag);
    s_mod_blit_v = make_module(kVkBlitVert, sizeof kVkBlitVert);
    s_mod_blit_f = make_module(kVkBlitFrag, sizeof kVkBlitFrag);
    if (!s_mod_geo_v || !s_mod_geo_f || !s_mod_tex_v || !s_mod_tex_f || !s_mod_blit_v || !s_mod_blit_f)
        return fail("shader module create failed");
    void* vmap = nullptr;
    void* tmap = nullptr;
    if (!make_host_buffer(VkDeviceSize(sizeof(hw::FlatVertex)) * kGeoVertices, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                          &s_vbuf, &s_vbuf_mem, &vmap) ||
        !make_host_buffer(VkDeviceSize(sizeof(hw::TexVertex)) * kTexVertices, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                          &s_tbuf, &s_tbuf_mem, &tmap))
        return fail("vertex buffer create failed");
    s_vmap = static_cast<hw::FlatVertex*>(vmap);
    s_tmap = static_cast<hw::TexVertex*>(tmap);
    s_vcount = s_vbase = s_tcount = s_tbase = 0;
    return true;
}

bool start(void)
{
    if (s_ready) return true;
    if (s_start_failed) return false; // asked once per run
    if (s_dev) shutdown();            // what a lost device left behind
    s_vram = vram;
    s_ready = true; // the objects below record into the work command buffer
    if (!make_instance() || !make_device() || !make_objects()) {
        shutdown();
        s_start_failed = true;
        return false;
    }
    vk_gpu_sync_internal();
    return true;
}

VkPipeline get_pipeline(int k, int t, int s, int p)
{
    const int slot = p + 6 * t + 60 * k + 2 * s;
    if (slot < 0 || slot >= 150) return VK_NULL_HANDLE;
    if (s_pipelines[slot]) return s_pipelines[slot];
    const VkShaderModule mods[3][2] = {
        {s_mod_geo_v, s_mod_geo_f}, {s_mod_tex_v, s_mod_tex_f}, {s_mod_blit_v, s_mod_blit_f}};
    VkPipelineShaderStageCreateInfo stages[2] = {
        info<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO),
        info<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO)};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = mods[k][0];
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = mods[k][1];
    stages[1].pName = "main";

    const VkVertexInputBindingDescription geo_binding{0, sizeof(hw::FlatVertex), VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription geo_attrs[5] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, 0},     {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 8},
        {2, 0, VK_FORMAT_R32G32B32_UINT, 24}, {3, 0, VK_FORMAT_R32G32B32_UINT, 36},
        {4, 0, VK_FORMAT_R32_UINT, 48}};
    const VkVertexInputBindingDescription tex_binding{0, sizeof(hw::TexVertex), VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription tex_attrs[12] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, 0},     {1, 0, VK_FORMAT_R32G32_SFLOAT, 8},
        {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}, {3, 0, VK_FORMAT_R32G32_SFLOAT, 32},
        {4, 0, VK_FORMAT_R32G32_SFLOAT, 40},    {5, 0, VK_FORMAT_R32_SFLOAT, 48},
        {6, 0, VK_FORMAT_R32_SFLOAT, 52},       {7, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 56},
        {8, 0, VK_FORMAT_R32_SFLOAT, 72},       {9, 0, VK_FORMAT_R32G32B32_UINT, 76},
        {10, 0, VK_FORMAT_R32G32B32_UINT, 88},  {11, 0, VK_FORMAT_R32G32B32_SFLOAT, 100}};
    auto vin = info<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    if (k == 0) {
        vin.vertexBindingDescriptionCount = 1;
        vin.pVertexBindingDescriptions = &geo_binding;
        vin.vertexAttributeDescriptionCount = 5;
        vin.pVertexAttributeDescriptions = geo_attrs;
    } else if (k == 1) {
        vin.vertexBindingDescriptionCount = 1;
        vin.pVertexBindingDescriptions = &tex_binding;
        vin.vertexAttributeDescriptionCount = 12;
        vin.pVertexAttributeDescriptions = tex_attrs;
    }
    auto ia = info<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    auto vp = info<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    auto rs = info<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.lineWidth = 1.0f;
    auto ms = info<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    auto ds = info<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    ds.stencilTestEnable = VK_TRUE;
    VkStencilOpState so{};
    so.compareMask = 1;
    so.writeMask = 1;
    so.failOp = so.depthFailOp = VK_STENCIL_OP_KEEP;
    so.compareOp = s == 0 ? VK_COMPARE_OP_ALWAYS : VK_COMPARE_OP_EQUAL;
    so.passOp = s == 0 ? VK_STENCIL_OP_REPLACE : s == 1 ? VK_STENCIL_OP_KEEP : VK_STENCIL_OP_INVERT;
    ds.front = ds.back = so;
    VkPipelineColorBlendAttachmentState ba{};
    ba.colorWriteMask = p == 0 ? (VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                                  VK_COLOR_COMPONENT_A_BIT)
                               : 0;
    float constants = 0.0f;
    if (t > 0) {
        ba.blendEnable = VK_TRUE;
        ba.colorBlendOp = t == 3 ? VK_BLEND_OP_REVERSE_SUBTRACT : VK_BLEND_OP_ADD;
        ba.srcColorBlendFactor = t == 1 || t == 4 ? VK_BLEND_FACTOR_CONSTANT_ALPHA : VK_BLEND_FACTOR_ONE;
        ba.dstColorBlendFactor = t == 1 ? VK_BLEND_FACTOR_CONSTANT_ALPHA : VK_BLEND_FACTOR_ONE;
        ba.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        ba.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
        ba.alphaBlendOp = VK_BLEND_OP_ADD;
        constants = t == 1 ? 0.5f : t == 4 ? 0.25f : 0.0f;
    }
    auto cb = info<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    cb.attachmentCount = 1;
    cb.pAttachments = &ba;
    cb.blendConstants[0] = cb.blendConstants[1] = cb.blendConstants[2] = cb.blendConstants[3] = constants;
    const VkDynamicState dyn[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                   VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    auto dy = info<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dy.dynamicStateCount = 3;
    dy.pDynamicStates = dyn;
    auto gi = info<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    gi.stageCount = 2;
    gi.pStages = stages;
    gi.pVertexInputState = &vin;
    gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vp;
    gi.pRasterizationState = &rs;
    gi.pMultisampleState = &ms;
    gi.pDepthStencilState = &ds;
    gi.pColorBlendState = &cb;
    gi.pDynamicState = &dy;
    gi.layout = k == 0 ? s_pl_geo : k == 1 ? s_pl_tex : s_pl_blit;
    gi.renderPass = s_rpass;
    VkPipeline pipe = VK_NULL_HANDLE;
    if (p_vkCreateGraphicsPipelines(s_dev, VK_NULL_HANDLE, 1, &gi, nullptr, &pipe) != VK_SUCCESS) {
        std::fprintf(stdout, "corvalith: vulkan: %s\n", "graphics pipeline create failed");
        return VK_NULL_HANDLE;
    }
    s_pipelines[slot] = pipe;
    return pipe;
}

// ---- native-wide surfaces ----

static void free_wide(int i)
{
    if (s_wide_fb[i]) p_vkDestroyFramebuffer(s_dev, s_wide_fb[i], nullptr);
    s_wide_fb[i] = VK_NULL_HANDLE;
    free_image(&s_wide_img[i], &s_wide_mem[i], &s_wide_view[i]);
    free_image(&s_wide_ds_img[i], &s_wide_ds_mem[i], &s_wide_ds_view[i]);
    s_wide_base[i] = -1;
}

void wide_free_all(void)
{
    bool any = false;
    for (int i = 0; i < kWideSurfaces; ++i) any |= s_wide_img[i] != VK_NULL_HANDLE;
    if (any && s_ready) {
        flush_batches();
        vk_gpu_sync_internal(); // the surfaces may still be drawn to
    }
    for (int i = 0; i < kWideSurfaces; ++i)
        if (s_wide_img[i] || s_wide_ds_img[i] || s_wide_fb[i]) free_wide(i);
        else s_wide_base[i] = -1;
    s_wide_cur = -1;
}

int wide_surface(int base_x, bool create)
{
    if (!s_ready || s_wide_w <= 0) return -1;
    for (int i = 0; i < kWideSurfaces; ++i)
        if (s_wide_base[i] == base_x && s_wide_img[i]) return i;
    if (!create) return -1;
    for (int i = 0; i < kWideSurfaces; ++i) {
        if (s_wide_base[i] != -1) continue;
        const int w = s_wide_w * s_scale, h = kVramHeight * s_scale;
        if (!make_image(w, h, VK_FORMAT_R8G8B8A8_UNORM, kTargetUsage, VK_IMAGE_ASPECT_COLOR_BIT, &s_wide_img[i],
                        &s_wide_mem[i], &s_wide_view[i]) ||
            !make_image(w, h, s_ds_format, kDsUsage, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT,
                        &s_wide_ds_img[i], &s_wide_ds_mem[i], &s_wide_ds_view[i]) ||
            !make_framebuffer(s_wide_view[i], s_wide_ds_view[i], w, h, &s_wide_fb[i])) {
            free_wide(i);
            return -1;
        }
        s_wide_layout[i] = s_wide_ds_layout[i] = VK_IMAGE_LAYOUT_UNDEFINED;
        clear_target(s_wide_img[i], &s_wide_layout[i], s_wide_ds_img[i], &s_wide_ds_layout[i]);
        s_wide_base[i] = base_x;
        s_wide_scale[i] = s_scale;
        return i;
    }
    return -1;
}

void wide_fill(int i, int y, int h, uint16_t colour, int x1, int x2)
{
    if (i < 0 || h <= 0 || x2 <= x1) return;
    flush_batches();
    VkCommandBuffer cb = work_cb();
    if (!cb) return;
    const int sc = s_wide_scale[i];
    const int top = y * sc < 0 ? 0 : y * sc;
    const int bottom = (y + h) * sc > kVramHeight * sc ? kVramHeight * sc : (y + h) * sc;
    if (bottom <= top) return;
    transition(cb, s_wide_img[i], VK_IMAGE_ASPECT_COLOR_BIT, &s_wide_layout[i], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    transition(cb, s_wide_ds_img[i], VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, &s_wide_ds_layout[i],
               VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    auto rb = info<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    rb.renderPass = s_rpass;
    rb.framebuffer = s_wide_fb[i];
    rb.renderArea = {{0, 0}, {uint32_t(s_wide_w * sc), uint32_t(kVramHeight * sc)}};
    p_vkCmdBeginRenderPass(cb, &rb, VK_SUBPASS_CONTENTS_INLINE);
    VkClearAttachment ca[2] = {};
    ca[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    ca[0].colorAttachment = 0;
    ca[0].clearValue.color.float32[0] = float(colour & 0x1F) * 8 / 255.0f;
    ca[0].clearValue.color.float32[1] = float((colour >> 5) & 0x1F) * 8 / 255.0f;
    ca[0].clearValue.color.float32[2] = float((colour >> 10) & 0x1F) * 8 / 255.0f;
    ca[1].aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    VkClearRect cr{};
    cr.rect = {{x1 * sc, top}, {uint32_t((x2 - x1) * sc), uint32_t(bottom - top)}};
    cr.layerCount = 1;
    p_vkCmdClearAttachments(cb, 2, ca, 1, &cr);
    p_vkCmdEndRenderPass(cb);
    s_work_pending = true;
}

// ---- scale and read-back ----

void set_scale(int scale)
{
    scale = scale < 1 ? 1 : scale > 4 ? 4 : scale;
    if (!s_ready) {
        s_scale = scale;
        return;
    }
    if (scale == s_scale) return;
    flush_batches();
    vk_gpu_sync_internal();
    wide_free_all();
    free_scaled_target();
    s_scale = scale;
    if (!make_scaled_target(scale)) {
        // Back to 1x; without even that the backend stops drawing on the card.
        std::fprintf(stdout, "corvalith: vulkan: cannot make the %dx VRAM image; drawing at 1x\n", scale);
        free_scaled_target();
        s_scale = 1;
        if (!make_scaled_target(1)) {
            std::fprintf(stdout, "corvalith: vulkan: cannot make the 1x VRAM image either; the card stops drawing\n");
            s_ready = false;
            return;
        }
    }
    s_up_nrects = 0;
    up_add(0, 0, kVramWidth - 1, kVramHeight - 1);
    flush_cpu_upload();
}

// Copies one aspect of an image region into a host buffer and waits.
static bool read_region(VkImage img, VkImageAspectFlags aspect, VkImageLayout* layout, int x, int y, int w, int h,
                        int bytes_per_pixel, void* out)
{
    const VkDeviceSize size = VkDeviceSize(w) * VkDeviceSize(h) * VkDeviceSize(bytes_per_pixel);
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    void* map = nullptr;
    if (!make_host_buffer((size + 3) & ~VkDeviceSize(3), VK_BUFFER_USAGE_TRANSFER_DST_BIT, &buf, &mem, &map)) {
        if (buf) p_vkDestroyBuffer(s_dev, buf, nullptr);
        if (mem) p_vkFreeMemory(s_dev, mem, nullptr);
        return false;
    }
    VkCommandBuffer cb = work_cb();
    bool ok = cb != VK_NULL_HANDLE;
    if (ok) {
        const VkImageAspectFlags whole =
            aspect == VK_IMAGE_ASPECT_COLOR_BIT ? aspect : VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
        transition(cb, img, whole, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy region{};
        region.imageSubresource = {aspect, 0, 0, 1};
        region.imageOffset = {x, y, 0};
        region.imageExtent = {uint32_t(w), uint32_t(h), 1};
        p_vkCmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &region);
        s_work_pending = true;
        vk_gpu_sync_internal();
        std::memcpy(out, map, size_t(size));
    }
    p_vkUnmapMemory(s_dev, mem);
    p_vkDestroyBuffer(s_dev, buf, nullptr);
    p_vkFreeMemory(s_dev, mem, nullptr);
    return ok;
}

void read_image(int x, int y, int w, int h, uint32_t* rgba, uint8_t* stencil)
{
    if (!s_ready) return;
    flush_batches();
    flush_cpu_upload();
    const int s = s_scale;
    if (rgba) read_region(s_vram_img, VK_IMAGE_ASPECT_COLOR_BIT, &s_vram_layout, x * s, y * s, w * s, h * s, 4, rgba);
    if (stencil)
        read_region(s_ds_img, VK_IMAGE_ASPECT_STENCIL_BIT, &s_ds_layout, x * s, y * s, w * s, h * s, 1, stencil);
}

void wide_read(int i, uint32_t* rgba)
{
    if (i < 0) return;
    flush_batches();
    flush_cpu_upload();
    const int sc = s_wide_scale[i];
    read_region(s_wide_img[i], VK_IMAGE_ASPECT_COLOR_BIT, &s_wide_layout[i], 0, 0, s_wide_w * sc, kVramHeight * sc, 4,
                rgba);
}


// ---- teardown ----

void shutdown(void)
{
    if (s_dev) {
        if (s_ready) vk_gpu_sync_internal();
        p_vkDeviceWaitIdle(s_dev);
        for (int i = 0; i < kWideSurfaces; ++i) free_wide(i);
        s_wide_cur = -1;
        for (StagingSlot& slot : s_staging_cache) {
            if (slot.buffer) p_vkDestroyBuffer(s_dev, slot.buffer, nullptr);
            if (slot.memory) p_vkFreeMemory(s_dev, slot.memory, nullptr);
            slot = StagingSlot{};
        }
        for (VkPipeline& p : s_pipelines) {
            if (p) p_vkDestroyPipeline(s_dev, p, nullptr);
            p = VK_NULL_HANDLE;
        }
        for (VkShaderModule* m : {&s_mod_geo_v, &s_mod_geo_f, &s_mod_tex_v, &s_mod_tex_f, &s_mod_blit_v, &s_mod_blit_f}) {
            if (*m) p_vkDestroyShaderModule(s_dev, *m, nullptr);
            *m = VK_NULL_HANDLE;
        }
        for (VkPipelineLayout* l : {&s_pl_geo, &s_pl_tex, &s_pl_blit}) {
            if (*l) p_vkDestroyPipelineLayout(s_dev, *l, nullptr);
            *l = VK_NULL_HANDLE;
        }
        if (s_dpool) p_vkDestroyDescriptorPool(s_dev, s_dpool, nullptr);
        if (s_dsl) p_vkDestroyDescriptorSetLayout(s_dev, s_dsl, nullptr);
        if (s_samp) p_vkDestroySampler(s_dev, s_samp, nullptr);
        s_dpool = VK_NULL_HANDLE;
        s_dsl = VK_NULL_HANDLE;
        s_samp = VK_NULL_HANDLE;
        free_scaled_target();
        free_image(&s_raw_img, &s_raw_mem, &s_raw_view);
        free_image(&s_up_img, &s_up_mem, &s_up_view);
        for (VkBuffer* b : {&s_vbuf, &s_tbuf}) {
            if (*b) p_vkDestroyBuffer(s_dev, *b, nullptr);
            *b = VK_NULL_HANDLE;
        }
        for (VkDeviceMemory* m : {&s_vbuf_mem, &s_tbuf_mem}) {
            if (*m) p_vkFreeMemory(s_dev, *m, nullptr);
            *m = VK_NULL_HANDLE;
        }
        if (s_rpass) p_vkDestroyRenderPass(s_dev, s_rpass, nullptr);
        s_rpass = VK_NULL_HANDLE;
        if (s_work_pool) p_vkDestroyCommandPool(s_dev, s_work_pool, nullptr);
        s_work_pool = VK_NULL_HANDLE;
        s_work_cb = VK_NULL_HANDLE;
        p_vkDestroyDevice(s_dev, nullptr);
    }
    s_dev = VK_NULL_HANDLE;
    if (s_instance) {
        if (s_messenger) {
            auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                s_gipa(s_instance, "vkDestroyDebugUtilsMessengerEXT"));
            if (destroy) destroy(s_instance, s_messenger, nullptr);
        }
        p_vkDestroyInstance(s_instance, nullptr);
    }
    s_messenger = VK_NULL_HANDLE;
    s_instance = VK_NULL_HANDLE;
    s_phys = VK_NULL_HANDLE;
    // The loader stays open: drivers it loaded may still be referenced by
    // the process's exit handlers.
    s_vmap = nullptr;
    s_tmap = nullptr;
    s_pending_n = 0;
    s_up_nrects = 0;
    s_ready = false;
    s_start_failed = false;
}

} // namespace vk
