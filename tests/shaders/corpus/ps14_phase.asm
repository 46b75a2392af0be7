ps_1_4
def c0, 0.5, 0.5, 0.5, 1.0
texcrd r1.rgb, t1
texld r2, t0
texkill t3
bem r2.rg, r1, r2
raw 0x0000FFFD
texld r3, r2
cnd r0, r3, c0, r2
cmp r0, r0, r3, -c0
texdepth r5
