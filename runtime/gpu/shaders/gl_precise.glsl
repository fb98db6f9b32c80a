// EXACT for the OpenGL shaders: `precise` (the computations under it are
// neither fused nor reordered) when the backend builds them as GLSL 4.00,
// which it does on a card that offers OpenGL 4.0; nothing on a 3.3 card.
#if __VERSION__ >= 400
#define EXACT precise
#else
#define EXACT
#endif
