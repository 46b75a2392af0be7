ps_2_0
dcl t0
dcl t1.xy
dcl v0
dcl_2d s0
dcl_cube s1
dcl_volume s2
def c0, 0.5, 1.0, 2.0, 0.0
texld r0, t0, s0
texldp r1, t0, s1
texldb r2, t1, s2
texkill t0
cmp r3, r0, r1, r2
dp2add r4, r0, r1, c0.x
rcp r5.x, c0.w
rsq r5.y, c0.y
mad r6, r3, c0, r4
mov oC0, r6
mov oC1, v0
mov oDepth, r5.x
