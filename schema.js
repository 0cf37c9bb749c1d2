{
  "$schema": "http://json-schema.org/draft-07/schema#",
  "$id": "opcda-driver/config",
  "title": "OPC DA",
  "description": "OPC DA 驱动配置: 实例、模型(表)和资产(设备)的连接设置、数据点与命令。资产未填写的设置依次取自模型、实例;采集周期都未填写时为5秒。",
  "type": "object",
  "properties": {
    "instance": {
      "title": "实例配置",
      "description": "驱动实例级的默认设置,只使用其中的 settings。",
      "type": "object",
      "properties": {
        "settings": { "$ref": "#/definitions/settings" }
      }
    },
    "table": {
      "title": "模型配置",
      "description": "模型下所有资产共用的数据点、命令和设置。",
      "$ref": "#/definitions/deviceConfig"
    },
    "device": {
      "title": "资产配置",
      "description": "资产自己的数据点、命令和设置;未合并点表时(overWrite 不为 true)模型的数据点和命令追加在资产自己的之后。",
      "$ref": "#/definitions/deviceConfig"
    },
    "command": {
      "title": "命令",
      "description": "下发执行的命令:按顺序写入 ops 中的数据项。",
      "$ref": "#/definitions/command"
    },
    "writeTag": {
      "title": "写数据点",
      "description": "写入单个数据项:把 Value 写入 itemId。",
      "type": "object",
      "required": ["itemId"],
      "properties": {
        "itemId": { "$ref": "#/definitions/itemId" },
        "Value": { "title": "值", "description": "要写入的值:数字、文本、布尔或 null。" }
      }
    }
  },
  "definitions": {
    "itemId": {
      "title": "数据项ID",
      "description": "OPC DA 服务器上的 item id。",
      "type": "string",
      "minLength": 1
    },
    "settings": {
      "title": "设置",
      "type": "object",
      "properties": {
        "host": {
          "title": "主机地址",
          "description": "运行 OPC DA 服务器的主机;为空表示本机。",
          "type": "string"
        },
        "domain": { "title": "域名", "type": "string" },
        "progId": {
          "title": "连接程序ID",
          "description": "OPC DA 服务器的 ProgID,例如 Sim.Server.1。",
          "type": "string"
        },
        "clsid": {
          "title": "服务器CLSID",
          "description": "OPC DA 服务器的类标识(CLSID)。不为空时用它代替 ProgID 指定服务器;它也区分连接:只差 CLSID 的资产各自建立连接,读写各自的服务器。只对写了它的资产本身生效:模型或实例上的 CLSID 不会被资产继承。",
          "type": "string",
          "pattern": "^$|^\\{?[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}?$"
        },
        "user": { "title": "用户名", "type": "string" },
        "password": {
          "title": "密码",
          "type": "string",
          "format": "password",
          "writeOnly": true
        },
        "interval": {
          "title": "采集周期*秒",
          "description": "资产的读取周期,单位秒;0 或不填表示继承上级,全部未填写时为5秒。",
          "type": "number",
          "minimum": 0
        },
        "overWrite": {
          "title": "点表是否合并,true只用device,false合并",
          "type": ["boolean", "null"]
        },
        "itemPrefixName": {
          "title": "item前缀",
          "description": "加在每个数据点 itemId 前面的前缀(首尾空白会去掉),例如 Channel1.Device1.;命令和写数据点不加前缀。",
          "type": "string"
        },
        "value": {
          "title": "模型默认值",
          "description": "写命令的默认值,驱动不使用。"
        }
      }
    },
    "deviceConfig": {
      "type": "object",
      "properties": {
        "tags": {
          "title": "数据点",
          "type": "array",
          "items": { "$ref": "#/definitions/tag" }
        },
        "commands": {
          "title": "命令",
          "type": "array",
          "items": { "$ref": "#/definitions/command" }
        },
        "settings": { "$ref": "#/definitions/settings" }
      }
    },
    "tag": {
      "title": "数据点",
      "type": "object",
      "required": ["id", "itemId"],
      "properties": {
        "id": { "title": "数据点ID", "type": "string", "minLength": 1 },
        "name": { "title": "名称", "type": "string" },
        "itemId": { "$ref": "#/definitions/itemId" },
        "rw": { "title": "是否可以写入", "type": "boolean", "default": false },
        "groupName": { "title": "分组", "type": "string" },
        "tagValue": { "$ref": "#/definitions/tagValue" },
        "fixed": {
          "title": "保留小数位",
          "description": "四舍五入保留的小数位数;负数表示舍入到十位、百位等。",
          "type": "integer"
        },
        "mod": {
          "title": "倍率",
          "description": "保留小数位之后再乘以该系数。",
          "type": "number"
        },
        "range": { "$ref": "#/definitions/range" }
      }
    },
    "tagValue": {
      "title": "线性转换",
      "description": "把原始值从 [minRaw, maxRaw] 线性换算到 [minValue, maxValue];原始值先限制在原始范围内。",
      "type": "object",
      "properties": {
        "minRaw": { "title": "原始最小值", "type": "number" },
        "maxRaw": { "title": "原始最大值", "type": "number" },
        "minValue": { "title": "工程最小值", "type": "number" },
        "maxValue": { "title": "工程最大值", "type": "number" }
      }
    },
    "range": {
      "title": "有效范围",
      "type": "object",
      "properties": {
        "method": {
          "title": "判断方式",
          "type": "string",
          "enum": ["valid", "invalid"],
          "enumNames": ["条件描述有效值", "条件描述无效值"]
        },
        "minValue": { "title": "最小值", "type": "number" },
        "maxValue": { "title": "最大值", "type": "number" },
        "conditions": {
          "title": "条件",
          "type": "array",
          "items": { "$ref": "#/definitions/rangeCondition" }
        },
        "active": {
          "title": "无效值处理",
          "type": "string",
          "enum": ["fixed", "latest", "discard", "boundary"],
          "enumNames": ["固定值", "上一个值", "丢弃", "边界值"]
        },
        "fixedValue": {
          "title": "固定值",
          "description": "无效值处理为 fixed 时使用的值。",
          "type": "number"
        },
        "invalidAction": {
          "title": "保存无效值",
          "description": "save: 同时上报无效的原始值。",
          "type": "string",
          "enum": ["", "save"]
        }
      }
    },
    "rangeCondition": {
      "title": "条件",
      "type": "object",
      "properties": {
        "mode": {
          "title": "比较对象",
          "type": "string",
          "enum": ["number", "delta", "rate"],
          "enumNames": ["数值", "与上一个值的差", "相对上一个值的变化率(%)"]
        },
        "condition": {
          "title": "条件",
          "type": "string",
          "enum": ["range", "greater", "less"],
          "enumNames": ["在范围内(含边界)", "大于", "小于"]
        },
        "minValue": { "title": "最小值", "type": "number" },
        "maxValue": { "title": "最大值", "type": "number" },
        "value": { "title": "比较值", "type": "number" },
        "defaultCondition": {
          "title": "默认条件",
          "description": "无效值处理为 boundary 时使用该条件的边界。",
          "type": "boolean"
        },
        "invalidType": {
          "title": "无效类型",
          "description": "判断方式为 invalid 时上报的无效类型标签。",
          "type": "string"
        }
      }
    },
    "command": {
      "title": "命令",
      "type": "object",
      "properties": {
        "id": { "title": "用于确认消息", "type": "string" },
        "name": { "title": "名称", "type": "string" },
        "ops": {
          "title": "写入操作",
          "description": "按顺序执行;某一步失败时停止,之前的写入保留。",
          "type": "array",
          "items": { "$ref": "#/definitions/op" }
        },
        "params": {
          "title": "参数",
          "description": "参数名到值;op 的 param 在这里有值时写入该值。",
          "type": "object",
          "additionalProperties": true
        }
      }
    },
    "op": {
      "title": "写入操作",
      "type": "object",
      "required": ["itemId"],
      "properties": {
        "itemId": { "$ref": "#/definitions/itemId" },
        "param": { "title": "参数名", "type": "string" },
        "Value": {
          "title": "值",
          "description": "params 中没有 param 对应的值时写入该值;都没有时写入 null。"
        }
      }
    }
  }
}
