vs_3_0
dcl_position v0
dcl_color v1
dcl_position o0
dcl_texcoord3 o6
dcl_color0 o1
mov o0, v0
mov o6, v1
mov o1, v1
