vs_3_0
dcl_position v0
dcl_texcoord0 v1
dcl_position o0
dcl_texcoord0 o1
dcl_color0 o2
dcl_psize o3
dcl_2d s0
defi i0, 4, 0, 1, 0
mov r0, v0
setp_gt p0, r0, c0
(p0) add r1, r0, c1
(!p0.x) mul_sat r1, r1, c2
loop aL, i0
breakp p0.x
breakc_lt r1.x, c3.x
add r1, r1, c[4+aL]
endloop
ifc_ge r1.y, c5.y
mov r2, c6
else
mov r2, c7
endif
if p0.y
mov r2.x, c8.x
endif
sincos r3.xy, r0.x
texldl r4, v1, s0
mov o0, r0
mov o1, v1
mov o2, r4
mov o3, c9.x
