/*
 * Checks the Context3D record first and then the State3D tracker that reads it. The context tests
 * issue commands and look at the stored state directly. The tracker tests mark or diff, flush into
 * a Recorder that turns callbacks into text lines, and mostly compare those lines with an expected
 * list, so content and order are checked together. A flush empties the marks, which lets one
 * tracker serve several rounds once the recorded lines are cleared. The device-cap test installs a
 * shared front end and has to remove it again.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "logLines.h"
#include "mksCaps.h"
#include "state3d.h"

namespace {

const uint32 kStages = 4;
const uint32 kLights = 4;

// Zeroing comes before Context3D_Init, so a byte that the call might leave alone is still defined
// when raw memory is compared. The stage and light counts are the ones Tracker uses, as a flush
// expects.
struct Ctx {
   Context3D c;
   Ctx()
   {
      memset(&c, 0, sizeof c);
      Context3D_Init(&c, 7, kStages, kLights);
   }
   ~Ctx() { Context3D_Destroy(&c); }
};

uint32
Bits(float f)
{
   uint32 u;
   memcpy(&u, &f, 4);
   return u;
}

TEST(Context3D, Defaults)
{
   Ctx x;
   const Context3D &c = x.c;
   EXPECT_EQ(7u, c.cid);
   struct { uint32 rs, v; } rs[] = {
      {1, 1}, {2, 1}, {3, 0}, {18, 0}, {19, Bits(1.0f)}, {24, Bits(1.0f)}, {25, 0},
      {28, 0x01010003}, {29, 0x00020003}, {30, 1}, {31, 0}, {32, 2}, {35, 3}, {38, 4},
      {41, 1}, {42, Bits(1.0f)}, {44, 2}, {45, 0x42340000}, {47, 0xF}, {53, 0}, {58, 4},
      {61, 1}, {62, 0}, {65, Bits(1.0f)}, {66, 0}, {96, 0},
   };
   for (auto &r : rs) {
      EXPECT_EQ(r.v, c.renderStates[r.rs]) << "render state " << r.rs;
   }
   ASSERT_NE(nullptr, c.stages);
   for (uint32 s = 0; s < kStages; s++) {
      EXPECT_EQ(0xFFFFFFFFu, c.stages[s][1]);
      EXPECT_EQ(3u, c.stages[s][9]);
      // State 14 starts as the stage's own number, while the other states checked here start the
      // same on each stage.
      EXPECT_EQ(s, c.stages[s][14]);
      EXPECT_EQ(3u, c.stages[s][24]);
      EXPECT_EQ(Bits(1.0f), c.stages[s][26]);
   }
   for (auto &rt : c.renderTargets) {
      EXPECT_EQ(0xFFFFFFFFu, rt.sid);
   }
   EXPECT_EQ(1.0f, c.transforms[3][0]);
   EXPECT_EQ(1.0f, c.transforms[3][15]);
   EXPECT_EQ(0.0f, c.transforms[3][1]);
   EXPECT_EQ(2u, c.material.face);
   EXPECT_EQ(1.0f, c.material.values.emissive[3]);
   EXPECT_EQ(1u, c.lights[3].data[0]);
   EXPECT_EQ(0u, c.lights[3].enabled);
   EXPECT_EQ(-1, c.curVS);
   EXPECT_EQ(-1, c.curPS);
   EXPECT_EQ(nullptr, Context3D_AllocTextureStages(0));
}

// Out-of-range commands leave every byte of the state as it was.
TEST(Context3D, OutOfRangeCommandsChangeNothing)
{
   Ctx x;
   Context3D &c = x.c;
   // Stages and lights live behind pointers, so a copy of the record alone would not show a change
   // inside them; each gets a buffer of its own.
   std::vector<uint8> rec(sizeof c), st(kStages * sizeof(Context3DStage)),
      li(kLights * sizeof(Context3DLight));
   auto snap = [&](std::vector<uint8> &a, std::vector<uint8> &b, std::vector<uint8> &d) {
      memcpy(a.data(), &c, sizeof c);
      memcpy(b.data(), c.stages, b.size());
      memcpy(d.data(), c.lights, d.size());
   };
   std::vector<uint8> rec2 = rec, st2 = st, li2 = li;
   snap(rec, st, li);

   Context3DRenderState pairs[] = {{97, 5}, {0xFFFFFFFF, 5}};
   Context3D_SetRenderStates(&c, pairs, 2);
   Context3DTextureState triples[] = {{0, 28, 5}, {kStages, 2, 5}, {0xFFFFFFFF, 1, 5}};
   Context3D_SetTextureStates(&c, triples, 3);
   Context3DCmdSetLightData ld = {7, kLights, {9}};
   Context3D_SetLightData(&c, &ld);
   Context3DCmdSetLightEnabled le = {7, 0xFFFFFFFF, 1};
   Context3D_SetLightEnabled(&c, &le);
   Context3DCmdSetClipPlane cp = {7, 6, {1, 2, 3, 4}};
   Context3D_SetClipPlane(&c, &cp);
   Context3DCmdSetTransform tr = {7, 15, {5}};
   Context3D_SetTransform(&c, &tr);
   Context3DCmdSetShader sh = {7, 3, 4};
   Context3D_SetShader(&c, &sh);
   // The fields are cid, reg, type, ctype and values. The first three records go one past the
   // float, int and bool limits; the others use shader types 3 and 0 and constant type 3.
   Context3DCmdSetShaderConst scs[] = {
      {7, 256, 1, 0, {1}}, {7, 16, 2, 1, {1}}, {7, 16, 1, 2, {1}}, {7, 0, 3, 0, {1}},
      {7, 0, 0, 0, {1}}, {7, 0, 1, 3, {1}},
   };
   for (auto &s : scs) {
      Context3D_SetShaderConst(&c, &s);
   }
   snap(rec2, st2, li2);
   EXPECT_EQ(rec, rec2);
   EXPECT_EQ(st, st2);
   EXPECT_EQ(li, li2);

   // The edges that are inside do change.
   Context3DRenderState in[] = {{96, 5}};
   Context3D_SetRenderStates(&c, in, 1);
   EXPECT_EQ(5u, c.renderStates[96]);
   Context3DTextureState tin[] = {{kStages - 1, 27, 6}};
   Context3D_SetTextureStates(&c, tin, 1);
   EXPECT_EQ(6u, c.stages[kStages - 1][27]);
   // Pixel bool register 15 is the last slot of the array: 256 floats + 16 ints + 15 = 287.
   Context3DCmdSetShaderConst last = {7, 15, 2, 2, {1, 2, 3, 4}};
   Context3D_SetShaderConst(&c, &last);
   EXPECT_EQ(1u, c.psConsts.slot[287].set);
   EXPECT_EQ(4u, c.psConsts.slot[287].value[3]);
}

// Puts the words directly behind the header, because Context3D_DefineShader is given just the
// header's address and a word count.
struct ShaderCmd {
   Context3DCmdDefineShader h;
   uint32 words[3];
};

TEST(Context3D, ShaderCopies)
{
   Ctx x;
   Context3D &c = x.c;
   ShaderCmd a = {{7, 3, 2}, {0xFFFF0200, 1, 0x0000FFFF}};
   Context3D_DefineShader(&c, &a.h, 3);
   ShaderCmd b = {{7, 3, 2}, {0xFFFF0300, 0x0000FFFF, 0}};
   Context3D_DefineShader(&c, &b.h, 2);  // the second definition replaces the first
   const Context3DShader *s = Context3D_GetShader(&c, 2, 3);
   ASSERT_NE(nullptr, s);
   uint32 n = 0;
   const uint32 *w = Context3D_GetShaderBytecode(s, &n);
   EXPECT_EQ(2u, n);
   EXPECT_EQ(0xFFFF0300u, w[0]);
   EXPECT_EQ(7u, s->cid);
   EXPECT_EQ(3u, s->shid);

   ShaderCmd v = {{7, 3, 1}, {0xFFFE0101, 0x0000FFFF, 0}};
   Context3D_DefineShader(&c, &v.h, 2);
   Context3DCmdSetShader setVS = {7, 1, 3}, setPS = {7, 2, 3};
   Context3D_SetShader(&c, &setVS);
   Context3D_SetShader(&c, &setPS);
   // Destroying pixel shader 3 clears a current vertex shader 3 as well.
   Context3DCmdDestroyShader d = {7, 3, 2};
   Context3D_DestroyShader(&c, &d);
   EXPECT_EQ(nullptr, Context3D_GetShader(&c, 2, 3));
   EXPECT_NE(nullptr, Context3D_GetShader(&c, 1, 3));
   EXPECT_EQ(-1, c.curVS);
   EXPECT_EQ(-1, c.curPS);

   ShaderCmd bad = {{7, 5, 3}, {0}};
   Context3D_DefineShader(&c, &bad.h, 1);  // type 3: ignored
   EXPECT_EQ(nullptr, Context3D_GetShader(&c, 3, 5));
}

TEST(Context3D, ShaderIdsPastTheCapAreRefused)
{
   Ctx x;
   LogLines log;
   // The cap itself is the lowest refused id. The ids at the top of the uint32 range would expose
   // a check made on id + 1, which wraps to 0 for 0xFFFFFFFF.
   for (uint32 id : {CONTEXT3D_MAX_SHADER_ID, 0xFFFFFFFFu, 0xFFFFFFFEu}) {
      ShaderCmd a = {{7, id, 1}, {0xFFFE0101, 0x0000FFFF, 0}};
      Context3D_DefineShader(&x.c, &a.h, 2);
      EXPECT_EQ(nullptr, Context3D_GetShader(&x.c, 1, id));
   }
   EXPECT_EQ(8u, SparseArray_Count(&x.c.shaders[1]));
   EXPECT_EQ(3u, LogLines::Warnings().size());
   ShaderCmd ok = {{7, CONTEXT3D_MAX_SHADER_ID - 1, 1}, {0xFFFE0101, 0x0000FFFF, 0}};
   Context3D_DefineShader(&x.c, &ok.h, 2);
   EXPECT_NE(nullptr, Context3D_GetShader(&x.c, 1, CONTEXT3D_MAX_SHADER_ID - 1));
}

// Collects every record the tracker sends, as one line each.
struct Recorder {
   std::vector<std::string> calls;
   void Add(std::string s) { calls.push_back(std::move(s)); }
   static Recorder *Me(void *ud) { return static_cast<Recorder *>(ud); }
   static std::string N(uint32 v) { return std::to_string(v); }
   // The lambdas capture nothing, as they must to convert to plain function pointers, so each
   // finds its Recorder through ud. Because userData is this object's address, the Recorder must
   // stay in place while a tracker uses the table.
   State3DCallbacks Table()
   {
      State3DCallbacks cb = {};
      cb.userData = this;
      cb.renderStates = [](void *ud, const Context3DCmdHeader *h, uint32 n,
                           const Context3DRenderState *e) {
         std::string s = "rs";
         for (uint32 i = 0; i < n; i++) s += " " + N(e[i].state) + "=" + N(e[i].value);
         Me(ud)->Add(s);
      };
      cb.textureStates = [](void *ud, const Context3DCmdHeader *h, uint32 n,
                            const Context3DTextureState *e) {
         // Reading e[0] is valid because State3D_Flush makes this call only with at least one
         // entry. The line lists names without their values.
         std::string s = "ts " + N(e[0].stage);
         for (uint32 i = 0; i < n; i++) s += " " + N(e[i].name);
         Me(ud)->Add(s);
      };
      cb.renderTarget = [](void *ud, const Context3DCmdSetRenderTarget *c) {
         Me(ud)->Add("rt " + N(c->slot));
      };
      cb.lightData = [](void *ud, const Context3DCmdSetLightData *c) {
         Me(ud)->Add("light " + N(c->index));
      };
      cb.lightEnabled = [](void *ud, const Context3DCmdSetLightEnabled *c) {
         Me(ud)->Add("lighton " + N(c->index) + "=" + N(c->enabled));
      };
      cb.material = [](void *ud, const Context3DCmdSetMaterial *c) { Me(ud)->Add("material"); };
      cb.transform = [](void *ud, const Context3DCmdSetTransform *c) {
         Me(ud)->Add("transform " + N(c->type));
      };
      cb.clipPlane = [](void *ud, const Context3DCmdSetClipPlane *c) {
         Me(ud)->Add("plane " + N(c->index));
      };
      cb.zRange = [](void *ud, const Context3DCmdSetZRange *c) { Me(ud)->Add("zrange"); };
      cb.viewport = [](void *ud, const Context3DCmdSetRect *c) { Me(ud)->Add("viewport"); };
      cb.scissorRect = [](void *ud, const Context3DCmdSetRect *c) { Me(ud)->Add("scissor"); };
      cb.shader = [](void *ud, const Context3DCmdSetShader *c) {
         // Turned back to signed, so that an id of 0xFFFFFFFF reads as -1 in the expected lines.
         Me(ud)->Add("shader " + N(c->type) + "=" + std::to_string((int32)c->shid));
      };
      cb.shaderConst = [](void *ud, const Context3DCmdSetShaderConst *c) {
         Me(ud)->Add("const " + N(c->type) + "/" + N(c->ctype) + "/" + N(c->reg));
      };
      return cb;
   }
};

// The table may be a local because State3D_Create copies it, but the copy still points at rec. A
// Tracker must not be copied: both destructors would free the same State3D.
struct Tracker {
   Recorder rec;
   State3D *s;
   Tracker() { State3DCallbacks cb = rec.Table(); s = State3D_Create(&cb, kStages, kLights); }
   ~Tracker() { State3D_Destroy(s); }
};

void
EnableLight(Context3D &c, uint32 i, uint32 on)
{
   Context3DCmdSetLightEnabled le = {c.cid, i, on};
   Context3D_SetLightEnabled(&c, &le);
}

// With no old context each group is sent, which pins down the order of the groups in one list. It
// comes to 616 lines, 576 of them constants: 2 shader types times 256 + 16 + 16 registers.
TEST(State3D, DiffAgainstNothingSendsEverythingInOrder)
{
   Ctx x;
   EnableLight(x.c, 0, 1);
   EnableLight(x.c, 2, 1);
   Tracker t;
   State3D_DiffContexts(t.s, &x.c, nullptr);
   State3D_Flush(t.s, &x.c);

   std::vector<std::string> want;
   std::string names;
   for (int n = 1; n <= 27; n++) names += " " + std::to_string(n);
   for (uint32 st = 0; st < kStages; st++) want.push_back("ts " + std::to_string(st) + names);
   std::string rs = "rs";
   for (uint32 r = 1; r <= 96; r++) {
      rs += " " + std::to_string(r) + "=" + std::to_string(x.c.renderStates[r]);
   }
   want.push_back(rs);
   for (int tt = 1; tt <= 14; tt++) want.push_back("transform " + std::to_string(tt));
   want.push_back("light 0");
   want.push_back("light 2");
   for (uint32 i = 0; i < kLights; i++) {
      want.push_back("lighton " + std::to_string(i) + "=" + (i == 0 || i == 2 ? "1" : "0"));
   }
   want.push_back("material");
   for (int i = 0; i < 3; i++) want.push_back("rt " + std::to_string(i));
   for (int i = 0; i < 6; i++) want.push_back("plane " + std::to_string(i));
   want.push_back("zrange");
   want.push_back("viewport");
   want.push_back("scissor");
   want.push_back("shader 1=-1");
   want.push_back("shader 2=-1");
   for (int type = 1; type <= 2; type++) {
      const int limits[] = {256, 16, 16};
      for (int ct = 0; ct < 3; ct++) {
         for (int r = 0; r < limits[ct]; r++) {
            want.push_back("const " + std::to_string(type) + "/" + std::to_string(ct) + "/" +
                           std::to_string(r));
         }
      }
   }
   EXPECT_EQ(want, t.rec.calls);

   // Flushed: a second flush has no flag and sends nothing.
   t.rec.calls.clear();
   State3D_Flush(t.s, &x.c);
   EXPECT_TRUE(t.rec.calls.empty());
   // Two equal contexts with no constants written differ in nothing.
   Ctx y;
   // y needs the same lights on as x, or the diff would mark their on/off state.
   EnableLight(y.c, 0, 1);
   EnableLight(y.c, 2, 1);
   State3D_DiffContexts(t.s, &x.c, &y.c);
   EXPECT_EQ(0u, t.s->flags);
}

TEST(State3D, DiffSendsChangesAndEveryWrittenConstant)
{
   Ctx cur, old;
   Context3DRenderState p[] = {{12, 99}};
   Context3D_SetRenderStates(&cur.c, p, 1);
   Context3DTextureState ts[] = {{1, 5, 42}};
   Context3D_SetTextureStates(&cur.c, ts, 1);
   Context3DCmdSetRect vp = {7, {0, 0, 64, 64}};
   Context3D_SetViewport(&cur.c, &vp);
   Context3DCmdSetShaderConst k = {7, 3, 2, 1, {1, 2, 3, 4}};
   Context3D_SetShaderConst(&cur.c, &k);
   Context3D_SetShaderConst(&old.c, &k);  // equal, still sent
   Tracker t;
   State3D_DiffContexts(t.s, &cur.c, &old.c);
   State3D_Flush(t.s, &cur.c);
   // This is flush order, not the order of the edits: render state 12 was set first, but texture
   // states go out before it. The constant reads as type 2, ctype 1, register 3.
   std::vector<std::string> want = {"ts 1 5", "rs 12=99", "viewport", "const 2/1/3"};
   EXPECT_EQ(want, t.rec.calls);
}

TEST(State3D, ViewTransformResendsEnabledLightsOnly)
{
   Ctx x;
   EnableLight(x.c, 1, 1);
   EnableLight(x.c, 3, 1);
   Tracker t;
   // Type 2 is one of the two transforms that make the flush mark each light for resending; lights
   // 0 and 2 are then left out because they are off.
   State3D_MarkTransform(t.s, 2);
   State3D_Flush(t.s, &x.c);
   std::vector<std::string> want = {"transform 2", "light 1", "light 3"};
   EXPECT_EQ(want, t.rec.calls);

   // A disabled light's new parameters are not sent, and its mark goes with the flush.
   t.rec.calls.clear();
   Context3DCmdSetLightData ld = {7, 0, {2, 5}};
   Context3D_SetLightData(&x.c, &ld);
   State3D_MarkLightData(t.s, 0);
   State3D_Flush(t.s, &x.c);
   EXPECT_TRUE(t.rec.calls.empty());
   EnableLight(x.c, 0, 1);
   // The material mark gives the flush something to send. Light 0 is on by now, so its line would
   // appear as well if the previous flush had kept its mark and flag.
   State3D_MarkMaterial(t.s);
   State3D_Flush(t.s, &x.c);
   want = {"material"};
   EXPECT_EQ(want, t.rec.calls);
}

TEST(State3D, MarksIgnoreOutOfRangeAndFlushInGroupOrder)
{
   Ctx x;
   Tracker t;
   Context3DRenderState p[] = {{97, 1}, {40, 1}, {3, 1}};
   State3D_MarkRenderStates(t.s, p, 3);
   // Stage 4 is dropped by the marking call, while name 28 sets a bit that the flush does not look
   // at, so name 2 alone is sent.
   Context3DTextureState ts[] = {{kStages, 1, 0}, {0, 28, 0}, {0, 2, 0}};
   State3D_MarkTextureStates(t.s, ts, 3);
   State3D_MarkClipPlane(t.s, 5);
   State3D_MarkClipPlane(t.s, 40);
   State3D_MarkShaderConst(t.s, 256, 1, 0);
   State3D_MarkShaderConst(t.s, 255, 1, 0);
   State3D_MarkShaderConst(t.s, 0, 2, 3);
   State3D_MarkShaderConst(t.s, 15, 2, 2);
   // The index is refused but the group flag still goes up, so the flush meets a flag with no bit
   // behind it and must send no line for it.
   State3D_MarkLightEnabled(t.s, kLights);
   State3D_MarkShader(t.s, 2);
   State3D_MarkZRange(t.s);
   State3D_Flush(t.s, &x.c);
   std::vector<std::string> want = {
      "ts 0 2", "rs 3=" + std::to_string(x.c.renderStates[3]) + " 40=" +
                   std::to_string(x.c.renderStates[40]),
      "plane 5", "zrange", "shader 2=-1", "const 1/0/255", "const 2/2/15"};
   EXPECT_EQ(want, t.rec.calls);
}

// Reports caps 1 and 18 as valid, the two indexes State3D_DiffContexts asks for: four lights
// become two and four stages become one.
struct CapFrontEnd {
   static Bool On() { return TRUE; }
   static void Get(MKSHostOps3DDevCap *cap)
   {
      cap->valid = cap->index == 1 || cap->index == 18;
      cap->value = cap->index == 1 ? 2 : 1;
   }
};

TEST(State3D, DiffLowersLightsAndStagesToTheDeviceCaps)
{
   static const MKSCapsFrontEnd fe = {"test", CapFrontEnd::On, CapFrontEnd::Get};
   MKSCaps_SetFrontEnd(&fe);
   Ctx x;
   for (uint32 i = 0; i < kLights; i++) EnableLight(x.c, i, 1);
   Tracker t;
   State3D_DiffContexts(t.s, &x.c, nullptr);
   State3D_Flush(t.s, &x.c);
   // Removed before the expectations, so that the caps do not carry over into later tests. The
   // flush does not ask for caps, so the diff alone has applied them.
   MKSCaps_SetFrontEnd(nullptr);
   int stageCalls = 0, lightOn = 0;
   for (auto &c : t.rec.calls) {
      stageCalls += c.rfind("ts ", 0) == 0;
      lightOn += c.rfind("lighton ", 0) == 0;
   }
   EXPECT_EQ(1, stageCalls);
   EXPECT_EQ(2, lightOn);
}

}  // namespace
