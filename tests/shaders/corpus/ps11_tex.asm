ps_1_1
def c0, 0.5, 0.25, 1.0, 0.0
tex t0
texbem t1, t0
texcoord t2
texkill t2
mul r1, t0, v0
mad_x2 r1, t1, c0, r1
lrp r0, c0.x, r1, v1
cnd r0, r1.a, r0, t2
dp3_sat r0.rgb, r0_bx2, c0_bias
add_d2 r0, r0, 1-r1
sub r0, r0, -t0_bx2
