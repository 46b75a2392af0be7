vs_1_1
dcl_position v0
comment 3
dcl_normal v1
dcl_texcoord0 v2
m4x4 oPos, v0, c0
m4x3 r1.xyz, v1, c4
m3x4 r2, v1, c8
m3x3 r3.xyz, v1, c12
m3x2 r4.xy, v1, c16
add r0, v0, c20
sub r0, r0, -c21
mad r0, r0, c22, c23_abs
mul r0.xy, r0, c22.yzwx
rcp r5.x, r0.w
rsq r5.y, r0.z
dp3 r5.z, r0, c22
dp4 r5.w, r0, c23
min r6, r0, r5
max r6, r6, r1
slt r7, r6, r0
sge r7, r7, r6
exp r8, r0.x
log r8.y, r0.y
lit r8, r0
dst r9, r0, r1
frc r9.x, r0.x
expp r10, r0.x
logp r10.y, r0.w
mov a0.x, c24.x
mov r11, c[5+a0.x]
mov oD0, r11
mov oD1, r9
mov oT0, v2
mov oT1.xy, r8
mov oFog, r10.x
mov oPts, c25.x
