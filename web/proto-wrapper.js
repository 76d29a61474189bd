// Wrapper for the code that pbjs generates (see proto.mjs). protobufjs/minimal is a CommonJS module
// whose members are assigned at run time, so only its default export (module.exports) carries them,
// both under esbuild and under Node's ES module loader.
import $protobuf from $DEPENDENCY;

$OUTPUT;

export { $root as default };
