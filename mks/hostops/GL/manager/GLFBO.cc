/*
 * Framebuffer objects over guest surfaces: a per-context cache of framebuffers for sets
 * of {depth, stencil, colour} images with least-used eviction, each surface's chains of
 * the framebuffers that use it, and the choice of attachment formats among the
 * combinations the host driver passed when probed once.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "GLManagerInt.h"
#include "log.h"
#include "vm_assert.h"

namespace {

// Marks an empty attachment slot, the end of a framebuffer chain and a surface that belongs to no
// context. Cache ids start at 1, so it does not clash with them in practice.
const uint32 kNone = 0xFFFFFFFFu;

// Each of the three lists ends in an entry with format 0, which the searches rely on to stop. The
// first entry doubles as the fallback for formats not listed, and the third number is the rank
// that SlotScore subtracts. GLFBO_ProbeAll also tries the first colour before the rest, so the
// order matters.
const GLFBOFormat kColour[] = {
   {0x8051, "GL_RGB8", 7, GL_RGB},          {0x8058, "GL_RGBA8", 39, GL_RGBA},
   {0x8056, "GL_RGBA4", 35, GL_RGBA},       {0x8050, "GL_RGB5", 4, GL_RGB},
   {0x8057, "GL_RGB5_A1", 36, GL_RGBA},     {0x8059, "GL_RGB10_A2", 41, GL_RGBA},
   {0x881A, "GL_RGBA16F_ARB", 47, GL_RGBA}, {0x8814, "GL_RGBA32F_ARB", 63, GL_RGBA},
   {0, "(no color)", 0, 0},
};
const GLFBOFormat kDepth[] = {
   {0x88F0, "GL_DEPTH24_STENCIL8_EXT", 55, GL_DEPTH_STENCIL},
   {0x81A5, "GL_DEPTH_COMPONENT16", 15, GL_DEPTH_COMPONENT},
   {0x81A6, "GL_DEPTH_COMPONENT24", 23, GL_DEPTH_COMPONENT},
   {0x81A7, "GL_DEPTH_COMPONENT32", 31, GL_DEPTH_COMPONENT},
   {0, "(no depth)", 0, 0},
};
const GLFBOFormat kStencil[] = {
   {0x88F0, "GL_DEPTH24_STENCIL8_EXT", 55, GL_DEPTH_STENCIL},
   {0, "(no stencil)", 0, 0},
};
// Indexed by slot, so the order must stay depth, stencil, colour. GLFBO_Bind relies on the same
// numbering when it computes 1 - slot.
const GLenum kPoints[3] = {GL_DEPTH_ATTACHMENT, GL_STENCIL_ATTACHMENT, GL_COLOR_ATTACHMENT0};

GLFBORecord *
Record(ManagerContext *c, uint32 id)
{
   return static_cast<GLFBORecord *>(SparseArray_Get(&c->fboCache, id));
}

// The image is meant to be read only after a true result; an empty slot gives false without a
// lookup.
bool
Resolve(GLManager *m, const Svga3dImageId &id, GLSurfaceImage *img)
{
   return id.sid != kNone && GLSurface_LookupImage(m, &id, img);
}

/* The list entry of a GL format; the list's first entry when none matches. */
const GLFBOFormat *
Entry(const GLFBOFormat *list, GLenum format)
{
   for (const GLFBOFormat *f = list;; f++) {
      // This test comes before the end test, so asking for format 0 yields the closing "none"
      // entry and not the fallback.
      if (f->format == format) {
         return f;
      }
      if (f->format == 0) {
         return list;
      }
   }
}

const GLFBOFormat *
NoneOf(const GLFBOFormat *list)
{
   const GLFBOFormat *f = list;
   while (f->format != 0) {
      f++;
   }
   return f;
}

GLenum
TextureFormat(const GLSurface *s)
{
   return s->texture != 0 ? s->internalFormat : 0;
}

GLenum
RenderbufferFormat(const GLSurface *s, bool stencil)
{
   const GLRenderbufferSet *r = s->renderbufferSet;
   if (r == nullptr) {
      return 0;
   }
   return stencil ? (r->stencilName != 0 ? r->stencilFormat : 0)
                  : (r->depthName != 0 ? r->depthFormat : 0);
}

// Storage the surface already has decides first, so that a matching combination needs no
// conversion. Without any, the surface's guest format decides, provided it has the channel the
// slot needs; otherwise the answer is the list's "none" entry.
const GLFBOFormat *
WantedFormat(GLManager *m, const Svga3dImageId &id, uint32 slot)
{
   const GLFBOFormat *list = slot == GLFBO_DEPTH ? kDepth : slot == GLFBO_STENCIL ? kStencil
                                                                                 : kColour;
   GLSurfaceImage img;
   if (!Resolve(m, id, &img)) {
      return NoneOf(list);
   }
   const GLSurface *s = img.surface;
   GLenum want = 0;
   if (slot == GLFBO_DEPTH) {
      // A depth surface may have both a texture and a renderbuffer; the texture's format wins.
      want = TextureFormat(s) != 0 ? TextureFormat(s) : RenderbufferFormat(s, false);
   } else if (slot == GLFBO_STENCIL) {
      want = RenderbufferFormat(s, true);
   } else {
      want = TextureFormat(s);
   }
   if (want == 0) {
      uint32 flags = Svga3dSurface_GetFormatDesc(s->format)->flags;
      GLUtilFormatInfo info;
      GLSurface_FormatInfo(s->format, &info);
      bool has = slot == GLFBO_COLOUR ||
                 (slot == GLFBO_STENCIL && (flags & SVGA3D_FMT_CHANNEL1) != 0) ||
                 (slot == GLFBO_DEPTH && (flags & SVGA3D_FMT_CHANNEL2) != 0);
      if (!has) {
         return NoneOf(list);
      }
      want = info.internalFormat;
   }
   return Entry(list, want);
}

// Lower is better and an exact match costs 0. A format of lower rank than wanted pays `less` on
// top of the distance, so a richer format is preferred to a poorer one. For colour, wanting
// GL_RGBA8 (39) and getting GL_RGB8 (7) costs 0x1000000 + 32 * 0x40000 = 0x1800000, while
// GL_RGB10_A2 (41) costs 2 * 0x40000 = 0x80000.
uint32
SlotScore(const GLFBOFormat *want, const GLFBOFormat *have, uint32 extra, uint32 missing,
          uint32 less, uint32 unit)
{
   bool w = want->format != 0, h = have->format != 0;
   if (h && !w) {
      return extra;
   }
   if (w && !h) {
      return missing;
   }
   int d = want->rank - have->rank;
   return d > 0 ? less + unit * (uint32)d : unit * (uint32)(-d);
}

// The weights rank the faults. With the ranks in the lists, all format mismatches together stay
// below 0x2000000, the price of a missing stencil, so a combination that drops a wanted attachment
// loses to one that merely changes formats. A depth texture mismatch costs 1 and only breaks ties.
// Check these margins when adding a format or changing a rank.
uint32
Score(const GLFBOCombination &c, bool depthTexture, const GLFBOFormat *colour,
      const GLFBOFormat *depth, const GLFBOFormat *stencil)
{
   uint32 score = c.depthTexture != depthTexture ? 1 : 0;
   score += SlotScore(stencil, c.stencil, 2, 0x2000000, 0x100, 4);
   score += SlotScore(depth, c.depth, 0x200, 0x4000000, 0x10000, 1024);
   score += SlotScore(colour, c.colour, 0x20000, 0x8000000, 0x1000000, 0x40000);
   return score;
}

/* The kind and format a combination gives a slot. */
void
AttachmentKind(const GLFBOCombination &c, uint32 slot, uint32 *kind, GLenum *format)
{
   if (slot == GLFBO_DEPTH) {
      *kind = c.depthTexture ? GLSURFACE_TEXTURE : GLSURFACE_DEPTH;
      *format = c.depth->format;
   } else if (slot == GLFBO_STENCIL) {
      *kind = GLSURFACE_STENCIL;
      *format = c.stencil->format;
   } else {
      *kind = GLSURFACE_TEXTURE;
      *format = c.colour->format;
   }
}

// Works on texture unit 0 and leaves nothing bound there on either path, so callers save the
// texture state around it. The error test also picks up an error left pending by an earlier call.
Bool
CreateTexture2D(GLuint texture, GLenum internalFormat, GLenum base, uint32 w, uint32 h)
{
   VMGL_glActiveTexture(GL_TEXTURE0);
   VMGL_glBindTexture(GL_TEXTURE_2D, texture);
   // Packed depth-stencil needs its own pixel type even though no data is passed; GL rejects
   // GL_UNSIGNED_BYTE with that base format.
   VMGL_glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, w, h, 0, base,
                     base == GL_DEPTH_STENCIL ? GL_UNSIGNED_INT_24_8 : GL_UNSIGNED_BYTE,
                     nullptr);
   if (VMGL_glGetError() != GL_NO_ERROR) {
      VMGL_glBindTexture(GL_TEXTURE_2D, 0);
      return FALSE;
   }
   VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
   VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
   // The default minifying filter expects mipmaps, and this texture has one level only, so it
   // would count as incomplete without this.
   VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
   VMGL_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
   VMGL_glBindTexture(GL_TEXTURE_2D, 0);
   return TRUE;
}

// One attachment waiting to be made. For a renderbuffer, textarget and level are filled with 0 and
// not used.
struct Attachment {
   GLenum point;
   bool renderbuffer;
   GLenum textarget;
   GLuint name;
   GLint level;
};

// Replaces any framebuffer the record holds, because Build can run twice for one record. The new
// one stays bound to the target, and the caller gets its completeness status.
GLenum
Realize(GLFBORecord *r, const std::vector<Attachment> &list, GLenum target)
{
   if (r->framebuffer != 0) {
      VMGL_glDeleteFramebuffers(1, &r->framebuffer);
   }
   GLuint fb = 0;
   VMGL_glGenFramebuffers(1, &fb);
   // In the record, 0 means that there is no framebuffer, and binding 0 would select the default
   // one, so a zero name is replaced.
   r->framebuffer = fb == 0 ? 1 : fb;
   VMGL_glBindFramebuffer(target, r->framebuffer);
   for (const Attachment &a : list) {
      if (a.renderbuffer) {
         VMGL_glFramebufferRenderbuffer(target, a.point, GL_RENDERBUFFER, a.name);
      } else {
         VMGL_glFramebufferTexture2D(target, a.point, a.textarget, a.name, a.level);
      }
   }
   return VMGL_glCheckFramebufferStatus(target);
}

// Brings the depth and stencil renderbuffers to the common framebuffer size before they are
// attached. Resizing may leave another context current, so callers make theirs current again
// afterwards.
void
PrepareAttachments(GLManager *m, const Svga3dImageId att[3], uint32 attachFlags)
{
   bool discardDepth = (attachFlags & 0x02) != 0, discardStencil = (attachFlags & 0x04) != 0;
   if (att[GLFBO_DEPTH].sid == att[GLFBO_STENCIL].sid && att[GLFBO_DEPTH].sid != kNone) {
      discardDepth = discardStencil = discardDepth || discardStencil;
   }
   Svga3dExtent size;
   // Flags of 0 take the size from the image extents: the renderbuffers' own sizes are what is
   // about to change.
   GLFBO_Size(m, att, 0, &size);
   for (uint32 slot : {GLFBO_DEPTH, GLFBO_STENCIL}) {
      GLSurfaceImage img;
      if (Resolve(m, att[slot], &img)) {
         GLSurfaceRenderBuffer_Resize(m, img.surface, size.width, size.height,
                                      slot == GLFBO_DEPTH ? discardDepth : discardStencil);
      }
   }
}

/*
 * Builds the framebuffer of record `id` for the combination. Surfaces change storage
 * here, which may bind other framebuffers of this cache: the record is looked up again
 * after each change.
 */
GLenum
Build(GLManager *m, ManagerContext *c, uint32 id, const GLFBOCombination &combo,
      uint32 bindFlags, GLenum target)
{
   std::vector<Attachment> list;
   for (uint32 slot = 0; slot < 3; slot++) {
      GLFBORecord *r = Record(c, id);
      uint32 kind;
      GLenum format;
      AttachmentKind(combo, slot, &kind, &format);
      r->attached[slot].kind = kind;
      r->attached[slot].format = format;
      Svga3dImageId imageId = r->attachments[slot];
      if (imageId.sid == kNone) {
         if (format == 0) {
            continue;
         }
         if (kind == GLSURFACE_STENCIL || kind == GLSURFACE_DEPTH) {
            // The combination may have a format in a slot the guest left empty. With packed
            // depth-stencil and only a depth image given, the stencil point borrows the depth
            // slot's surface, and the reverse.
            imageId = r->attachments[kind == GLSURFACE_STENCIL ? GLFBO_DEPTH : GLFBO_STENCIL];
         } else if (kind == GLSURFACE_TEXTURE && slot == GLFBO_COLOUR) {
            if (r->dummyTexture == 0) {
               GLuint t = 0;
               VMGL_glPushAttrib(GL_TEXTURE_BIT);
               VMGL_glGenTextures(1, &t);
               r->dummyTexture = t == 0 ? 1 : t;
               CreateTexture2D(r->dummyTexture, format, GL_RGBA, r->size.width, r->size.height);
               VMGL_glPopAttrib();
            }
            list.push_back({kPoints[slot], false, GL_TEXTURE_2D, r->dummyTexture, 0});
            continue;
         } else {
            continue; // a depth texture slot without an image
         }
      }
      GLSurfaceImage img;
      // Format 0 means the combination leaves this slot out, so the guest's image is not attached.
      if (!Resolve(m, imageId, &img) || format == 0) {
         continue;
      }
      GLSurface *s = img.surface;
      // Flag 0x02 forbids touching the surface's storage. Otherwise 0x10, set for the second
      // attempt, selects GLSurface_ChangeBacking over GLSurface_EnsureBacking.
      if ((bindFlags & 0x02) == 0) {
         if ((bindFlags & 0x10) != 0) {
            GLSurface_ChangeBacking(m, s, kind, format);
         } else {
            GLSurface_EnsureBacking(m, s, kind, format);
         }
         // The storage change may have switched contexts, and framebuffer objects are not shared
         // between them, so the rest must run in this one.
         GLManager_MakeCurrent(m, c->id, TRUE);
      }
      const GLRenderbufferSet *set = s->renderbufferSet;
      if (kind == GLSURFACE_STENCIL) {
         // A packed set that has only its depth name offers nothing for the stencil point, which
         // is then left unattached. The depth branch mirrors this.
         if (set == nullptr || (format == 0x88F0 && set->depthName != 0 && set->stencilName == 0)) {
            continue;
         }
         list.push_back({kPoints[slot], true, 0, set->stencilName, 0});
      } else if (kind == GLSURFACE_DEPTH) {
         if (set == nullptr || (format == 0x88F0 && set->stencilName != 0 && set->depthName == 0)) {
            continue;
         }
         list.push_back({kPoints[slot], true, 0, set->depthName, 0});
      } else {
         list.push_back({kPoints[slot], false, GLSurface_ImageTarget(s, img.face), s->texture,
                         (GLint)img.level});
      }
   }
   return Realize(Record(c, id), list, target);
}

// Follows the address of each link rather than the record, so the head and an inner entry are
// removed in the same way: taking 3 out of 5, 3, 8 leaves 5, 8. An id that is not in the chain
// changes nothing, a link to an absent record cuts the chain there, and the guard stops a loop.
void
Unlink(GLManager *m, ManagerContext *c, uint32 id, uint32 slot, GLSurface *s)
{
   uint32 *link = &s->fboLists[slot];
   for (uint32 guard = 0; *link != kNone && guard <= SparseArray_Count(&c->fboCache); guard++) {
      GLFBORecord *r = Record(c, *link);
      if (r == nullptr) {
         *link = kNone;
         break;
      }
      if (*link == id) {
         *link = r->next[slot];
         break;
      }
      link = &r->next[slot];
   }
   (void)m;
}

} // namespace

// A colour image decides alone. Without one, flag 0x04 asks for the size the renderbuffers have
// now, and otherwise each dimension is the largest among the images.
void
GLFBO_Size(GLManager *m, const Svga3dImageId att[3], uint32 bindFlags, Svga3dExtent *out)
{
   GLSurfaceImage img;
   if (Resolve(m, att[GLFBO_COLOUR], &img)) {
      *out = *img.extent;
      return;
   }
   if ((bindFlags & 0x04) != 0) {
      *out = {0, 0, 1};
      // The first slot that has a renderbuffer set decides, depth before stencil.
      for (uint32 slot : {GLFBO_DEPTH, GLFBO_STENCIL}) {
         if (Resolve(m, att[slot], &img) && img.surface->renderbufferSet != nullptr) {
            out->width = img.surface->renderbufferSet->width;
            out->height = img.surface->renderbufferSet->height;
            return;
         }
      }
      return;
   }
   Svga3dExtent e = {0, 0, 0};
   bool any = false;
   for (uint32 slot = 0; slot < 3; slot++) {
      if (Resolve(m, att[slot], &img)) {
         any = true;
         e.width = std::max(e.width, img.extent->width);
         e.height = std::max(e.height, img.extent->height);
         e.depth = std::max(e.depth, img.extent->depth);
      }
   }
   *out = any ? e : Svga3dExtent{64, 64, 1};
}

// Builds a 64 by 64 framebuffer of the combination and clears it. TRUE means the combination was
// also added to m->probed, the list GLFBO_Bind chooses from.
Bool
GLFBOProbeFormat(GLManager *m, const GLFBOCombination *combo)
{
   const GLenum depth = combo->depth->format, stencil = combo->stencil->format;
   const GLenum colour = combo->colour->format;
   // Turned away without asking the driver: packed depth must come with packed stencil and as a
   // renderbuffer, and a depth texture needs a depth format.
   if ((depth == 0x88F0 && (stencil != 0x88F0 || combo->depthTexture)) ||
       (depth == 0 && combo->depthTexture)) {
      return FALSE;
   }
   static const GLenum kFloat[] = {0x8814, 0x8818, 0x8819, 0x881A, 0x881E, 0x881F};
   // The listed colour formats, which include both float entries of kColour, are tried only
   // together with packed depth-stencil.
   if (std::find(std::begin(kFloat), std::end(kFloat), colour) != std::end(kFloat) &&
       depth != 0x88F0) {
      return FALSE;
   }
   GLUtil_CheckError("GLFBOProbeFormat");
   VMGL_glPushAttrib(0xC4500);
   VMGL_glActiveTexture(GL_TEXTURE0);
   VMGL_glClearColor(1, 1, 1, 1);
   // The write masks are opened and scissoring is turned off so that the test clear reaches the
   // whole of each buffer.
   VMGL_glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
   VMGL_glClearDepth(1.0);
   VMGL_glDepthMask(GL_TRUE);
   VMGL_glClearStencil(0);
   VMGL_glStencilMask(~0u);
   VMGL_glDisable(GL_SCISSOR_TEST);
   GLuint tex[2] = {0, 0}, rb[2] = {0, 0};
   VMGL_glGenTextures(2, tex);
   VMGL_glGenRenderbuffers(2, rb);
   for (int i = 0; i < 2; i++) {
      tex[i] = tex[i] == 0 ? 1 : tex[i];
      rb[i] = rb[i] == 0 ? 1 : rb[i];
   }
   std::vector<Attachment> list;
   GLbitfield clear = 0;
   bool ok = true;
   if (colour != 0) {
      ok = CreateTexture2D(tex[0], colour, combo->colour->base, 64, 64);
      list.push_back({GL_COLOR_ATTACHMENT0, false, GL_TEXTURE_2D, tex[0], 0});
      clear |= GL_COLOR_BUFFER_BIT;
   }
   if (ok && depth != 0) {
      if (combo->depthTexture) {
         ok = CreateTexture2D(tex[1], depth, combo->depth->base, 64, 64);
         list.push_back({GL_DEPTH_ATTACHMENT, false, GL_TEXTURE_2D, tex[1], 0});
      } else {
         VMGL_glBindRenderbuffer(GL_RENDERBUFFER, rb[0]);
         VMGL_glRenderbufferStorage(GL_RENDERBUFFER, depth, 64, 64);
         ok = VMGL_glGetError() == GL_NO_ERROR;
         list.push_back({GL_DEPTH_ATTACHMENT, true, 0, rb[0], 0});
      }
      clear |= GL_DEPTH_BUFFER_BIT;
   }
   if (ok && stencil != 0) {
      // Packed depth-stencil is one renderbuffer attached at both points; rb[1] then gets no
      // storage.
      if (depth == 0x88F0) {
         list.push_back({GL_STENCIL_ATTACHMENT, true, 0, rb[0], 0});
      } else {
         VMGL_glBindRenderbuffer(GL_RENDERBUFFER, rb[1]);
         VMGL_glRenderbufferStorage(GL_RENDERBUFFER, stencil, 64, 64);
         ok = VMGL_glGetError() == GL_NO_ERROR;
         list.push_back({GL_STENCIL_ATTACHMENT, true, 0, rb[1], 0});
      }
      clear |= GL_STENCIL_BUFFER_BIT;
   }
   GLFBORecord probe = {};
   if (ok) {
      VMGL_glFinish();
      VMGL_glBindRenderbuffer(GL_RENDERBUFFER, 0);
      // Drawing into a texture that is still bound for sampling is undefined in GL, so the
      // textures are unbound and texturing is turned off before the clear.
      VMGL_glBindTexture(GL_TEXTURE_2D, 0);
      VMGL_glDisable(GL_TEXTURE_2D);
      VMGL_glDisable(GL_TEXTURE_RECTANGLE_ARB);
      VMGL_glDisable(GL_TEXTURE_CUBE_MAP);
      VMGL_glFinish();
      // Being complete is not enough: the clear must also pass without an error before the
      // combination is accepted.
      ok = Realize(&probe, list, GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
      if (ok) {
         VMGL_glClear(clear);
         ok = VMGL_glGetError() == GL_NO_ERROR;
      }
   }
   if (ok) {
      m->probed->push_back(*combo);
      Log("GLFBO: Format [ %-24s %-24s %-24s ]%s\n", combo->colour->name, combo->depth->name,
          combo->stencil->name, combo->depthTexture ? " (depth texture)" : "");
   }
   // The attribute stack does not cover framebuffer and renderbuffer bindings, so glPopAttrib
   // would not undo them; both are reset to 0 by hand.
   VMGL_glBindFramebuffer(GL_FRAMEBUFFER, 0);
   if (probe.framebuffer != 0) {
      VMGL_glDeleteFramebuffers(1, &probe.framebuffer);
   }
   VMGL_glDeleteTextures(2, tex);
   VMGL_glDeleteRenderbuffers(2, rb);
   VMGL_glBindRenderbuffer(GL_RENDERBUFFER, 0);
   VMGL_glPopAttrib();
   GLUtil_CheckError("GLFBOProbeFormat");
   return ok;
}

// The first colour acts as a gate: if it fails with a depth and stencil pair, the other eight
// colour entries are not tried with that pair. That makes 20 gate probes, each followed by 8 more
// when it passes. The probing order matters later, since the earlier of two equal scores wins.
void
GLFBO_ProbeAll(GLManager *m)
{
   for (bool depthTexture : {false, true}) {
      for (const GLFBOFormat &stencil : kStencil) {
         for (const GLFBOFormat &depth : kDepth) {
            GLFBOCombination c = {&kColour[0], &depth, &stencil, depthTexture};
            if (!GLFBOProbeFormat(m, &c)) {
               continue;
            }
            for (size_t i = 1; i < sizeof kColour / sizeof kColour[0]; i++) {
               c.colour = &kColour[i];
               GLFBOProbeFormat(m, &c);
            }
         }
      }
   }
}

// The context must be current, because the GL names deleted here belong to it. An absent id is
// ignored, and a record not yet linked can be destroyed too, which the failure paths of GLFBO_Bind
// use.
void
GLFBO_Destroy(GLManager *m, ManagerContext *c, uint32 id)
{
   GLFBORecord *r = Record(c, id);
   if (r == nullptr) {
      return;
   }
   for (uint32 slot = 0; slot < 3; slot++) {
      GLSurfaceImage img;
      if (Resolve(m, r->attachments[slot], &img)) {
         GLSurface *s = img.surface;
         Unlink(m, c, id, slot, s);
         // Once its three chains are empty the surface belongs to no context, and another one can
         // claim it without tearing anything down.
         if (s->fboLists[0] == kNone && s->fboLists[1] == kNone && s->fboLists[2] == kNone) {
            s->fboContext = kNone;
         }
      }
   }
   if (r->dummyTexture != 0) {
      VMGL_glDeleteTextures(1, &r->dummyTexture);
   }
   VMGL_glBindFramebuffer(GL_FRAMEBUFFER, 0);
   if (r->framebuffer != 0) {
      VMGL_glDeleteFramebuffers(1, &r->framebuffer);
   }
   SparseArray_SetPresent(&c->fboCache, id, FALSE);
}

// Needed before a surface moves to another context. Each record destroyed also leaves the chains
// of the other surfaces it used. On return the surface's old context may be current, so a caller
// working in another must switch back.
void
GLFBO_DestroyForSurface(GLManager *m, GLSurface *s)
{
   if (s->fboContext == kNone) {
      return;
   }
   ManagerContext *c = GLManagerLookupContext(m, s->fboContext);
   // The context is gone and its cache with it, so there is nothing to walk and only the surface's
   // fields are reset.
   if (c == nullptr) {
      s->fboContext = kNone;
      s->fboLists[0] = s->fboLists[1] = s->fboLists[2] = kNone;
      return;
   }
   GLManager_MakeCurrent(m, c->id, TRUE);
   for (uint32 slot = 0; slot < 3; slot++) {
      // Each destroy unlinks the head; the count bounds a damaged chain.
      for (uint32 guard = 0; s->fboLists[slot] != kNone &&
                             guard <= SparseArray_Count(&c->fboCache); guard++) {
         uint32 id = s->fboLists[slot];
         if (Record(c, id) == nullptr) {
            s->fboLists[slot] = kNone;
            break;
         }
         GLFBO_Destroy(m, c, id);
         if (s->fboLists[slot] == id) {
            s->fboLists[slot] = kNone; // the record named another surface in that slot
         }
      }
   }
   s->fboContext = kNone;
}

// Expects the context to be current already. Ids begin at 1, and gaps are harmless because
// GLFBO_Destroy ignores absent ids.
void
GLFBO_DestroyAll(GLManager *m, ManagerContext *c)
{
   uint32 count = SparseArray_Count(&c->fboCache);
   for (uint32 id = 1; id < count; id++) {
      GLFBO_Destroy(m, c, id);
   }
}

// Finds or builds the framebuffer, binds it and returns its record, or null on failure. In
// bindFlags, 0x01 lets an empty slot match anything, 0x02 keeps surface storage as it is, 0x04
// skips resizing and asks for matching sizes, 0x08 rules out depth textures and 0x10 changes the
// backing. The cache owns the record, which a later eviction or surface teardown can destroy.
GLFBORecord *
GLFBO_Bind(GLManager *m, ManagerContext *c, const Svga3dImageId att[3], uint32 attachFlags,
           uint32 bindFlags, GLenum target)
{
   GLSurfaceImage imgs[3];
   bool has[3];
   for (uint32 slot = 0; slot < 3; slot++) {
      has[slot] = Resolve(m, att[slot], &imgs[slot]);
      // A slot that names an image which cannot be found fails the whole call, before any state
      // changes.
      if (att[slot].sid != kNone && !has[slot]) {
         return nullptr;
      }
   }
   GLManager_MakeCurrent(m, c->id, TRUE);
   // The cache: the chain of the first attached surface, colour first.
   uint32 found = kNone;
   // One chain is enough, since a record is linked into the chain of each surface it attaches; the
   // loop therefore ends after the first attached slot.
   for (uint32 slot : {GLFBO_COLOUR, GLFBO_STENCIL, GLFBO_DEPTH}) {
      if (!has[slot]) {
         continue;
      }
      GLSurface *s = imgs[slot].surface;
      // The ids in a surface's chains index the cache of its own context and mean nothing in
      // another.
      if (s->fboContext == c->id) {
         uint32 id = s->fboLists[slot];
         for (uint32 guard = 0; id != kNone && guard <= SparseArray_Count(&c->fboCache);
              guard++) {
            GLFBORecord *r = Record(c, id);
            if (r == nullptr) {
               break;
            }
            bool match = true;
            for (uint32 k = 0; k < 3 && match; k++) {
               bool wild = (bindFlags & 0x01) != 0 && att[k].sid == kNone;
               match = wild || memcmp(&att[k], &r->attachments[k], sizeof att[k]) == 0;
            }
            // Nothing is resized under 0x04, so a record built for another size is passed over
            // even when its images match.
            if (match && (bindFlags & 0x04) != 0) {
               for (uint32 k = 0; k < 3 && match; k++) {
                  const GLRenderbufferSet *set = has[k] ? imgs[k].surface->renderbufferSet
                                                        : nullptr;
                  match = set == nullptr ||
                          (set->width == r->size.width && set->height == r->size.height);
               }
            }
            if (match) {
               found = id;
               break;
            }
            id = r->next[slot];
         }
      }
      break;
   }
   if (found != kNone) {
      if ((bindFlags & 0x04) == 0) {
         // A hit needs this too: the same depth surface may have been resized since for use with a
         // colour image of another size.
         PrepareAttachments(m, att, attachFlags);
         GLManager_MakeCurrent(m, c->id, TRUE);
      }
   } else {
      if ((bindFlags & 0x04) == 0) {
         PrepareAttachments(m, att, attachFlags);
         GLManager_MakeCurrent(m, c->id, TRUE);
      }
      uint32 id = SparseArray_FindFreeId(&c->fboCache, 1);
      // With a limit of 64 and ids 1 to 64 taken, the next free id is 65; the 32 least used
      // records go, and the search for an id is repeated.
      if (id != kNone && id > (uint32)std::max(m->fboMaxPerContext, 1)) {
         // A full cache (ids 1 to the limit) loses its less used half.
         std::vector<std::pair<uint32, uint32>> uses;
         uint32 count = SparseArray_Count(&c->fboCache);
         for (uint32 i = 1; i < count; i++) {
            if (GLFBORecord *r = Record(c, i)) {
               uses.push_back({r->useCount, i});
            }
         }
         // A stable sort keeps id order among equal use counts, so the lower ids go first.
         std::stable_sort(uses.begin(), uses.end(),
                          [](const auto &a, const auto &b) { return a.first < b.first; });
         for (size_t i = 0; i < uses.size() / 2; i++) {
            GLFBO_Destroy(m, c, uses[i].second);
         }
         GLManager_MakeCurrent(m, c->id, TRUE);
         id = SparseArray_FindFreeId(&c->fboCache, 1);
      }
      if (id == kNone || id >= SparseArray_Count(&c->fboCache)) {
         return nullptr;
      }
      if (!SparseArray_SetPresent(&c->fboCache, id, TRUE)) {
         return nullptr;
      }
      GLFBORecord *r = Record(c, id);
      // The images are stored before anything can fail, because Build and GLFBO_Destroy read them
      // from the record.
      memcpy(r->attachments, att, sizeof r->attachments);
      GLFBO_Size(m, att, bindFlags, &r->size);
      r->next[0] = r->next[1] = r->next[2] = kNone;
      bool depthTexture =
         has[GLFBO_DEPTH] && (imgs[GLFBO_DEPTH].surface->validMask & GLSURFACE_TEXTURE) != 0;
      // Depth textures are considered only when colour and depth are both present with equal
      // extents.
      if (!(has[GLFBO_COLOUR] && has[GLFBO_DEPTH] &&
            memcmp(imgs[GLFBO_COLOUR].extent, imgs[GLFBO_DEPTH].extent,
                   sizeof(Svga3dExtent)) == 0)) {
         bindFlags |= 0x08;
      }
      const GLFBOFormat *wc = WantedFormat(m, att[GLFBO_COLOUR], GLFBO_COLOUR);
      const GLFBOFormat *wd = WantedFormat(m, att[GLFBO_DEPTH], GLFBO_DEPTH);
      const GLFBOFormat *ws = WantedFormat(m, att[GLFBO_STENCIL], GLFBO_STENCIL);
      // The driver is probed when the first framebuffer is needed, and the results then serve all
      // contexts of this manager.
      if (m->probed->empty()) {
         GLFBO_ProbeAll(m);
         GLManager_MakeCurrent(m, c->id, TRUE);
      }
      const GLFBOCombination *best = nullptr;
      uint32 bestScore = 0;
      for (const GLFBOCombination &combo : *m->probed) {
         if (combo.depthTexture && (bindFlags & 0x08) != 0) {
            continue;
         }
         // Storage may not change here, so a combination is usable only if it agrees with what
         // each surface already holds. A surface with no storage of that kind does not rule it
         // out.
         if ((bindFlags & 0x02) != 0) {
            bool differs = false;
            for (uint32 k = 0; k < 3 && !differs; k++) {
               if (!has[k]) {
                  continue;
               }
               uint32 kind;
               GLenum format;
               AttachmentKind(combo, k, &kind, &format);
               const GLSurface *s = imgs[k].surface;
               GLenum existing = kind == GLSURFACE_TEXTURE ? TextureFormat(s)
                                                           : RenderbufferFormat(s, kind == GLSURFACE_STENCIL);
               differs = existing != 0 && existing != format;
            }
            if (differs) {
               continue;
            }
         }
         uint32 score = Score(combo, depthTexture, wc, wd, ws);
         if (best == nullptr || score < bestScore) {
            best = &combo;
            bestScore = score;
            if (score == 0) {
               break;
            }
         }
      }
      if (best == nullptr) {
         GLFBO_Destroy(m, c, id);
         return nullptr;
      }
      // A copy, so that Build does not depend on a pointer into the probed list.
      GLFBOCombination combo = *best;
      GLenum status = Build(m, c, id, combo, bindFlags, target);
      if (status != GL_FRAMEBUFFER_COMPLETE && status != GL_FRAMEBUFFER_UNSUPPORTED) {
         Warning("GLFBO: unexpected incomplete FBO reason %d\n", (int)status);
      }
      // The driver may refuse this mix of existing storage, so one more attempt is made with the
      // backing changed. That is skipped when storage must stay as it is or the first attempt
      // already did so.
      if (status == GL_FRAMEBUFFER_UNSUPPORTED && (bindFlags & 0x12) == 0) {
         status = Build(m, c, id, combo, bindFlags | 0x10, target);
      }
      if (status != GL_FRAMEBUFFER_COMPLETE) {
         Warning("GLFBO: Framebuffer object not complete (%d) for format [ %s %s %s ]%s\n",
                 (int)status, combo.colour->name, combo.depth->name, combo.stencil->name,
                 combo.depthTexture ? " (depth texure)" : "");
         GLFBO_Destroy(m, c, id);
         return nullptr;
      }
      // Link each attached surface, moving it here from another context first.
      for (uint32 slot = 0; slot < 3; slot++) {
         // Linking waits until the framebuffer is complete, so a failed record cannot be found by
         // a later search.
         GLSurfaceImage img;
         if (!Resolve(m, att[slot], &img)) {
            continue;
         }
         GLSurface *s = img.surface;
         // A surface's chains serve one context at a time. Its framebuffers elsewhere are
         // destroyed first, which can leave that other context current.
         if (s->fboContext != c->id) {
            GLFBO_DestroyForSurface(m, s);
            s->fboContext = c->id;
            GLManager_MakeCurrent(m, c->id, TRUE);
         }
         r = Record(c, id);
         // New records go to the head: with 3 at the head, adding 7 gives 7, 3 and so on.
         r->next[slot] = s->fboLists[slot];
         s->fboLists[slot] = id;
      }
      found = id;
   }
   GLFBORecord *r = Record(c, found);
   VMGL_glBindFramebuffer(target, r->framebuffer);
   // Drawing will change only the attached copy of a surface, so its other copies stop counting as
   // valid. A framebuffer bound just for reading changes nothing.
   if (target != GL_READ_FRAMEBUFFER) {
      for (uint32 slot = 0; slot < 3; slot++) {
         GLSurfaceImage img;
         if (!Resolve(m, att[slot], &img)) {
            continue;
         }
         uint32 mask = r->attached[slot].kind;
         if (slot != GLFBO_COLOUR) {
            // Depth and stencil are slots 0 and 1. When one surface fills both, both kinds stay
            // valid; otherwise the pass for one slot would drop the other's copy.
            uint32 other = 1 - slot;
            if (att[other].sid == att[slot].sid) {
               mask |= r->attached[other].kind;
            }
         }
         // If no attached kind is valid yet the mask is left alone, so the surface keeps at least
         // one valid copy. Texture and depth valid, bound as depth, becomes depth only.
         if ((img.surface->validMask & mask) != 0) {
            img.surface->validMask &= mask;
         }
      }
   }
   // Stops at the maximum, since wrapping to 0 would make the busiest framebuffer the first to be
   // evicted.
   if (r->useCount != 0xFFFFFFFFu) {
      r->useCount++;
   }
   return r;
}

// Bits 0, 1 and 2 of slots put the image in the depth, stencil and colour slots. The context that
// already holds the surface's framebuffers is preferred, because binding in another would destroy
// them.
GLFBORecord *
GLFBO_BindImage(GLManager *m, const GLSurfaceImage *img, uint32 slots, GLenum target)
{
   GLSurface *s = img->surface;
   ManagerContext *c = s->fboContext != kNone ? GLManagerLookupContext(m, s->fboContext)
                                              : nullptr;
   if (c == nullptr) {
      int64 id = GLManager_EnsureCurrent(m);
      c = id >= 0 ? GLManagerLookupContext(m, (uint32)id) : nullptr;
      if (c == nullptr) {
         return nullptr;
      }
   }
   Svga3dImageId att[3];
   for (uint32 slot = 0; slot < 3; slot++) {
      att[slot] = (slots & (1u << slot)) != 0 ? Svga3dImageId{img->sid, img->face, img->level}
                                              : Svga3dImageId{kNone, 0, 0};
   }
   // Flags 0x07 take the image as it stands: empty slots match any cached record, and neither
   // storage nor size is changed.
   return GLFBO_Bind(m, c, att, 0, 0x07, target);
}
